#include "commands/dispatcher.h"
#include "commands/maintenance_commands.h"
#include "discovery/discovery.h"
#include "process/process_table.h"
#include "process/stop.h"

namespace lumenary {

namespace {

// Where the automatic cache purge after a stop is handed to the worker pool.
void start_auto_purge_after_stop(AppCtx& ctx, const Uuid& id, const std::string& profile_name,
                                 const std::string& data_dir) {
  schedule_auto_purge_after_stop(ctx, id, profile_name, data_dir);
}

}  // namespace

void register_process_commands(CommandTable& table) {
  table.add({"list_running_instances", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson list = OJson::array();
                 for (const RunningInstance& instance : list_running_instances(ctx.platform)) {
                   list.push_back(running_instance_json(instance));
                 }
                 return list;
               };
             }});
  table.add({"stop_profile", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) -> Result<OJson> {
                 std::string name, data_dir;
                 AppKind kind = AppKind::Claude;
                 {
                   // Only for the lookup: the stop's grace period must not hold every other
                   // command (and every other Lumenary process) off the store.
                   auto guard = ctx.store->lock();
                   Profile* profile = guard.find_profile(id);
                   if (profile == nullptr) return CommandError::profile_not_found();
                   name = profile->name;
                   data_dir = profile->data_dir;
                   kind = profile->app_kind;
                 }
                 size_t count = stop_profile_processes(ctx.platform, data_dir, kind,
                                                       running_identity(ctx.platform, kind));
                 ctx.history.append(HistoryKind::Stopped, name, history_text::stopped(count));
                 if (ctx.prefs.snapshot().auto_purge_cache_on_stop)
                   start_auto_purge_after_stop(ctx, id, name, data_dir);
                 return OJson(count);
               };
             }});
}

}  // namespace lumenary
