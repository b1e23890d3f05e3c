// `lumenary serve`: its own executable, which `lumenary` execs with the same arguments, so the
// command line never maps libsoup and what it brings.
#include <iostream>

#include "app/module_loader.h"
#include "app/restart.h"
#include "core/descriptors.h"
#include "front_door.h"
#include "serve/serve.h"

int main(int argc, char** argv) {
  using namespace lumenary;
  raise_descriptor_limit();
  remember_program_arguments(argc, argv);
  install_module_ports();
  FrontDoor door;
  if (auto status = door.parse(argc, argv)) return *status;
  if (!door.serve->parsed()) {
    std::cerr << "lumenary: this program only serves; run `lumenary serve`\n";
    return kExitUsage;
  }
  ServeOptions options;
  options.port = door.port;
  options.page_dir = door.page_dir;
  int status = run_serve(options);
  exec_scheduled_restart();
  return status;
}
