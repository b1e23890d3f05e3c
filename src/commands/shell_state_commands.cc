#include "commands/dispatcher.h"

namespace lumenary {

OJson supported_apps_json(const StoragePaths& paths) {
  OJson apps = OJson::array();
  for (AppKind kind : kAllKinds) apps.push_back(app_descriptor_json(kind, paths));
  return apps;
}

void register_shell_state_commands(CommandTable& table) {
  // The paths never change after start-up, so no file is read and no store lock is needed; the
  // shortcuts are the shell's and follow the preference and the desktop.
  table.add({"get_shell_state", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson o = OJson::object();
                 o["platform"] = ctx.platform.name();
                 o["appSupportRoot"] = path_text(ctx.paths().app_support_root);
                 o["configPath"] = path_text(ctx.paths().profiles_config);
                 o["apps"] = supported_apps_json(ctx.paths());
                 o["shortcuts"] = ctx.shell.global_shortcuts_state().to_json();
                 return o;
               };
             }});
  table.add({"list_supported_apps", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> { return supported_apps_json(ctx.paths()); };
             }});
}

}  // namespace lumenary
