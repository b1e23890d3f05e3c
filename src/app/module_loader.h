// Opening the program's module on first use and handing its ports to the core.
#pragma once

#include <filesystem>

#include "app/module_abi.h"
#include "core/error.h"

namespace lumenary {

// <the running executable's folder>/../lib/lumenary/liblumenary-update.so: the same place in
// the build tree and in an installed tree.
std::filesystem::path program_module_path();

// Opens the module and checks its versions, once per process; later calls return the first
// outcome. Never throws; a missing or foreign module is an error value.
Result<const ModuleExports*> load_program_module();

// Makes every core started afterwards reach the updater through the module, which is opened by
// the first update command and not before.
void install_module_ports();

}  // namespace lumenary
