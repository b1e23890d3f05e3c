// The shared context handed to every command.
#pragma once

#include <memory>

#include "commands/shell_port.h"
#include "commands/update_port.h"
#include "commands/worker_pool.h"
#include "core/platform.h"
#include "store/history.h"
#include "store/preferences.h"
#include "store/profile_store.h"

namespace lumenary {

struct AppCtx {
  AppCtx(Platform platform_in, std::unique_ptr<ProfileStore> store_in, ShellPort& shell_in)
      : platform(std::move(platform_in)),
        store(std::move(store_in)),
        prefs(store->paths().preferences_file),
        shell(shell_in) {}

  const StoragePaths& paths() const { return store->paths(); }

  Platform platform;
  std::unique_ptr<ProfileStore> store;
  PreferencesStore prefs;
  HistoryLog history;
  // Blocking file-system jobs of commands and background work (the purge after a stop).
  WorkerPool pool;
  // Commands dispatched asynchronously by the window and the HTTP bridge. Separate from `pool`
  // so a command waiting on its job never waits behind other commands.
  WorkerPool commands{4};
  ShellPort& shell;
  // The updater the program handed in; null in a build or a test without one.
  std::shared_ptr<UpdatePort> updates = make_update_port();
};

}  // namespace lumenary
