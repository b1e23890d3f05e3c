/*
 * Registers the commands that start, restart, record and prepare launches of profiles and of
 * official apps. Each one reads its arguments when bound and passes them to the matching launch
 * operation when run.
 */
#include "commands/dispatcher.h"
#include "launching/launch_ops.h"

namespace lumenary {

namespace {

// launch_profile and restart_profile read the same arguments.
template <typename Operation>
BoundCommand bind_profile_start(const ArgReader& args, Operation operation) {
  // Both arguments are read before the body is built, so a bad id or directory is a bridge error
  // and nothing launches.
  Uuid id = args.uuid("id");
  std::optional<std::string> dir = args.optional_string("workingDirectory");
  // The operation is captured by value with the arguments, so the body needs nothing from the
  // reader.
  return [id, dir, operation](AppCtx& ctx) { return operation(ctx, id, dir); };
}

}  // namespace

void register_launch_commands(CommandTable& table) {
  table.add({"launch_profile", CommandEffect::ChangesState,
             [](const ArgReader& args) { return bind_profile_start(args, perform_launch); }});
  table.add({"restart_profile", CommandEffect::ChangesState,
             [](const ArgReader& args) { return bind_profile_start(args, restart_profile); }});
  table.add({"record_launch", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) { return record_launch(ctx, id); };
             }});
  table.add({"prepare_exec", CommandEffect::ChangesState,
             [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               // An absent or null command gives nullopt to prepare_exec.
               auto command = args.optional_string_list("command");
               // A missing recordLaunch means the launch is recorded; a null value is rejected as
               // a type error.
               bool record = args.optional_boolean("recordLaunch", true);
               return [id, command, record](AppCtx& ctx) { return prepare_exec(ctx, id, command, record); };
             },
             // The tool is looked up on the caller's PATH and runs in the caller's terminal.
             CommandPlace::CallerProcess});
  table.add({"launch_official", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               AppKind kind = args.kind("kind");
               return [kind](AppCtx& ctx) { return launch_official(ctx, kind); };
             }});
}

}  // namespace lumenary
