// The entry of liblumenary-update.so, the one symbol it exports.
#include <string>

#include "app/module_abi.h"
#include "archive/direct_archive_port.h"
#include "update/updater.h"

namespace {

using namespace lumenary;

const ModuleHost* g_host = nullptr;

std::shared_ptr<UpdatePort> make_update_port() {
  UpdaterConfig config = UpdaterConfig::for_this_program();
  // The program execs the restart once its front door has ended: the schedule must be its own.
  config.schedule = [](const std::filesystem::path& program) { g_host->schedule_restart(program.c_str()); };
  return std::make_shared<Updater>(std::move(config));
}

const ModuleExports kExports{.abi_version = kModuleAbiVersion,
                             .program_version = LUMENARY_VERSION,
                             .make_update_port = make_update_port,
                             .make_archive_port = make_direct_archive_port};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ModuleExports* lumenary_module_exports(
    const ModuleHost* host) {
  if (!host || host->abi_version != kModuleAbiVersion || !host->schedule_restart) return nullptr;
  g_host = host;
  return &kExports;
}
