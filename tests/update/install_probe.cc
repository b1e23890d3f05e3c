// Installs one package over one tree, for the crash test: install_probe PACKAGE ROOT.
#include <cstdio>

#include "update/install.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto done = lumenary::install_package(argv[1], argv[2]);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().display().c_str());
    return 1;
  }
  return 0;
}
