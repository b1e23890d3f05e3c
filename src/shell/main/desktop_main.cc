// The desktop program (bin/lumenary-desktop): the window, the tray and the global shortcuts.
// `lumenary` with no arguments starts it; it takes one argument, "--automation", given by a
// WebDriver that drives the window's web view.
#include <cstdio>
#include <string_view>

#include "app/module_loader.h"
#include "app/restart.h"
#include "core/descriptors.h"
#include "shell/desktop.h"

int main(int argc, char** argv) {
  using namespace lumenary;
  bool automation = argc == 2 && std::string_view(argv[1]) == "--automation";
  if (argc > 2 || (argc == 2 && !automation)) {
    std::fputs("usage: lumenary-desktop [--automation]\n", stderr);
    return 2;
  }
  raise_descriptor_limit();
  remember_program_arguments(argc, argv);
  install_module_ports();
  int status = run_desktop_program({.automation = automation});
  // After an installed update the window has closed and the core has stopped: start the new program.
  exec_scheduled_restart();
  return status;
}
