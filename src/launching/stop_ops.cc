/*
 * Stops a profile's processes in two layers. stop_profile_unlocked copies the name, data folder
 * and kind out under the store lock, then scans with the lock released. stop_profile adds the
 * history entry and, when the preferences ask, hands the cache purge to ctx.pool.
 */
#include "launching/stop_ops.h"

#include "discovery/discovery.h"
#include "maintenance/purge_ops.h"
#include "process/stop.h"

namespace lumenary {

Result<StoppedProfile> stop_profile_unlocked(AppCtx& ctx, const Uuid& id) {
  StoppedProfile stopped;
  AppKind kind = AppKind::Claude;
  {
    auto guard = ctx.store->lock();
    Profile* profile = guard.find_profile(id);
    if (profile == nullptr) return CommandError::profile_not_found();
    stopped.name = profile->name;
    stopped.data_dir = profile->data_dir;
    kind = profile->app_kind;
  }
  stopped.count =
      stop_profile_processes(ctx.platform, stopped.data_dir, kind, running_identity(ctx.platform, kind));
  return stopped;
}

Result<OJson> stop_profile(AppCtx& ctx, const Uuid& id) {
  auto stopped = stop_profile_unlocked(ctx, id);
  if (!stopped) return stopped.error();
  ctx.history.append(HistoryKind::Stopped, stopped->name, history_text::stopped(stopped->count));
  if (ctx.prefs.snapshot().auto_purge_cache_on_stop)
    schedule_auto_purge_after_stop(ctx, id, stopped->name, stopped->data_dir);
  return OJson(stopped->count);
}

void schedule_auto_purge_after_stop(AppCtx& ctx, const Uuid& id, const std::string& profile_name,
                                    const std::string& data_dir) {
  // id, name and folder are copied into the task, since the caller's references may be gone when
  // it runs; ctx is captured by reference and must outlive the pool's tasks.
  ctx.pool.spawn([&ctx, id, profile_name, data_dir] {
    uint64_t freed = auto_purge_after_stop(ctx.history, *ctx.store, id, profile_name, data_dir);
    if (freed > 0) ctx.shell.emit("cache-purged", OJson(freed));
  });
}

}  // namespace lumenary
