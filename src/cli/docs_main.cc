// Writes what is installed beside the program from the verb table: lumenary(1) and the completion
// scripts, into the folder named by its one argument.
#include <fstream>
#include <iostream>
#include <string>

#include "verb_docs.h"

namespace {

bool write(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "cannot write " << file << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: lumenary_docs FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = write(dir + "/lumenary.1", lumenary::manual_page(LUMENARY_VERSION));
  ok = write(dir + "/lumenary.bash", *lumenary::completion_script("bash")) && ok;
  ok = write(dir + "/_lumenary", *lumenary::completion_script("zsh")) && ok;
  ok = write(dir + "/lumenary.fish", *lumenary::completion_script("fish")) && ok;
  return ok ? 0 : 1;
}
