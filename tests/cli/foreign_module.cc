// Stand-ins for a module that is not this program's: built once per kind (FOREIGN_KIND) and put
// where the program looks for liblumenary-update.so.
#include <memory>

#include "app/module_abi.h"

#if FOREIGN_KIND == 0  // some other library: no entry at all
extern "C" __attribute__((visibility("default"))) int lumenary_something_else() {
  return 0;
}
#else
namespace {

using namespace lumenary;

std::shared_ptr<UpdatePort> no_port() {
  return nullptr;
}

#if FOREIGN_KIND == 1  // an older or newer contract
constexpr uint32_t kAbi = kModuleAbiVersion + 1;
#else                  // the same contract from another release
constexpr uint32_t kAbi = kModuleAbiVersion;
#endif
const ModuleExports kExports{.abi_version = kAbi,
                             .program_version = "0.0.1",
                             .make_update_port = no_port,
                             .make_archive_port = nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleExports* lumenary_module_exports(
    const ModuleHost*) {
  return &kExports;
}
#endif
