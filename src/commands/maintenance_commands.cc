#include "commands/dispatcher.h"
#include "maintenance/login_reset.h"
#include "maintenance/purge_ops.h"

namespace lumenary {

void register_maintenance_commands(CommandTable& table) {
  table.add({"profile_data_size", CommandEffect::ReadOnly, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 return run_job(ctx, "data_size", [&ctx, id] { return profile_data_size(*ctx.store, id); });
               };
             }});
  table.add({"purge_profile_cache", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 return run_job(ctx, "purge", [&ctx, id] {
                   return purge_profile_cache(*ctx.store, ctx.history, ctx.platform, id);
                 });
               };
             }});
  table.add({"purge_all_caches", CommandEffect::ChangesState, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) {
                 return run_job(ctx, "purge",
                                [&ctx] { return purge_all_caches(*ctx.store, ctx.history, ctx.platform); });
               };
             }});
  table.add({"reset_profile_login", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 return reset_profile_login(*ctx.store, ctx.history, ctx.platform, id);
               };
             }});
}

}  // namespace lumenary
