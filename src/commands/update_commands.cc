/*
 * Registers three update commands, all placed in the caller's own process, which forward to
 * ctx.updates. Each one first goes through updater_of, which turns an absent updater into an error
 * instead of a null dereference.
 */
#include "commands/dispatcher.h"

namespace lumenary {

namespace {

Result<UpdatePort*> updater_of(AppCtx& ctx) {
  // An empty ctx.updates makes every update command answer this error.
  if (!ctx.updates) return CommandError::other("updates are not offered: this program has no updater");
  return ctx.updates.get();
}

BoundCommand update_check(const ArgReader&) {
  return [](AppCtx& ctx) -> Result<OJson> {
    auto up = updater_of(ctx);
    if (!up) return up.error();
    return (*up)->check();
  };
}

BoundCommand update_download_and_install(const ArgReader&) {
  return [](AppCtx& ctx) -> Result<OJson> {
    auto up = updater_of(ctx);
    if (!up) return up.error();
    // Called with default-constructed options.
    return (*up)->download_and_install({});
  };
}

BoundCommand update_restart(const ArgReader&) {
  return [](AppCtx& ctx) -> Result<OJson> {
    auto up = updater_of(ctx);
    if (!up) return up.error();
    // The shell is passed along with the restart request.
    return (*up)->restart(ctx.shell);
  };
}

}  // namespace

void register_update_commands(CommandTable& table) {
  // They concern the program that runs them: its version, its installation, its process.
  table.add({"update_check", CommandEffect::ReadOnly, update_check, CommandPlace::CallerProcess});
  table.add({"update_download_and_install", CommandEffect::ChangesState, update_download_and_install,
             CommandPlace::CallerProcess});
  table.add({"update_restart", CommandEffect::ChangesState, update_restart, CommandPlace::CallerProcess});
}

}  // namespace lumenary
