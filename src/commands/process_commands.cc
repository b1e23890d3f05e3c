/*
 * Registers two commands: one lists the platform's running instances, and one stops a profile by
 * id. The id is read when the command is bound and captured by value, so the closure only carries
 * the parsed Uuid.
 */
#include "commands/dispatcher.h"
#include "discovery/discovery.h"
#include "launching/stop_ops.h"
#include "process/process_table.h"

namespace lumenary {

void register_process_commands(CommandTable& table) {
  table.add({"list_running_instances", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson list = OJson::array();
                 for (const RunningInstance& instance : list_running_instances(ctx.platform)) {
                   // One JSON element per instance, in the order the platform listed them.
                   list.push_back(running_instance_json(instance));
                 }
                 return list;
               };
             }});
  table.add({"stop_profile", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) { return stop_profile(ctx, id); };
             }});
}

}  // namespace lumenary
