// The contract between the program and its module (liblumenary-update.so), which carries the
// parts with heavy libraries of their own (curl, libsodium, libarchive and zstd) so that a command needing
// none of them never loads them. The module exports one C function, kModuleEntry; everything
// else it holds stays hidden.
#pragma once

#include <cstdint>
#include <memory>

namespace lumenary {

class ArchivePort;
class UpdatePort;

// Raised whenever a field below, or a port class a field hands out, changes. The program refuses
// a module of another number or another program version.
inline constexpr uint32_t kModuleAbiVersion = 2;

// What the program lends the module. The module holds its own copy of the lower layers, so
// state that must be the program's own (the restart scheduled after an update) is reached
// through here.
struct ModuleHost {
  uint32_t abi_version;
  // Empty text: none.
  void (*schedule_restart)(const char* program);
};

// What the module serves: one factory per port. A port added later is one more field here, one
// more line in the module's entry and one set_..._port_factory call in the loader.
struct ModuleExports {
  uint32_t abi_version;
  const char* program_version;
  std::shared_ptr<UpdatePort> (*make_update_port)();
  std::shared_ptr<ArchivePort> (*make_archive_port)();
};

// The exported entry: `const ModuleExports* lumenary_module_exports(const ModuleHost*)`. The
// host lives as long as the process; the module is never closed.
inline constexpr const char* kModuleEntry = "lumenary_module_exports";
using ModuleEntryFn = const ModuleExports* (*)(const ModuleHost*);

}  // namespace lumenary
