// The shared context handed to every operation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell_port.h"
#include "app/update_port.h"
#include "core/error.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/worker_pool.h"
#include "store/history.h"
#include "store/preferences.h"
#include "store/profile_store.h"

namespace lumenary {

// The shell must outlive the context: commands still queued when it is destroyed run first and
// reply through their callbacks.
struct AppCtx {
  static constexpr size_t kCommandThreads = 4;

  AppCtx(Platform platform_in, std::unique_ptr<ProfileStore> store_in, ShellPort& shell_in,
         size_t command_threads = kCommandThreads)
      : platform(std::move(platform_in)),
        store(std::move(store_in)),
        prefs(store->paths().preferences_file),
        commands(command_threads),
        shell(shell_in) {}
  ~AppCtx() { events->close(); }
  AppCtx(const AppCtx&) = delete;
  AppCtx& operator=(const AppCtx&) = delete;

  const StoragePaths& paths() const { return store->paths(); }

  Platform platform;
  std::unique_ptr<ProfileStore> store;
  PreferencesStore prefs;
  HistoryLog history;
  // Blocking file-system jobs of commands and background work (the purge after a stop).
  WorkerPool pool;
  // Commands dispatched asynchronously by the window and the HTTP bridge. Separate from `pool`
  // so a command waiting on its job never waits behind other commands. Declared after `pool`,
  // so it is destroyed first: the commands it still runs can use the pool, the store and the
  // preferences, which all outlive it; then the pool finishes its background jobs.
  WorkerPool commands;
  ShellPort& shell;
  // The shell for work that may end after the context (see EventRelay).
  std::shared_ptr<EventRelay> events = std::make_shared<EventRelay>(shell);
  // The updater the program handed in; null in a build or a test without one.
  std::shared_ptr<UpdatePort> updates = make_update_port();
};

// Runs `job` on the pool and waits (inline when already on one of its workers, so nested jobs
// cannot wait on a queue that only they could drain); a job that delivers no result becomes
// CommandError::job_failed(job_name, reason).
template <typename F>
Result<OJson> run_job(AppCtx& ctx, std::string_view job_name, F job) {
  auto r = ctx.pool.run_blocking(std::move(job));
  if (auto* why = std::get_if<std::string>(&r)) return CommandError::job_failed(std::string(job_name), *why);
  return std::get<0>(std::move(r));
}

}  // namespace lumenary
