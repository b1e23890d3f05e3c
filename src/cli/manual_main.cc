// Writes lumenary(1) to the file named by its one argument.
#include <fstream>
#include <iostream>

#include "verb_docs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lumenary_manual OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << lumenary::manual_page(LUMENARY_VERSION);
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
