#include "commands/dispatcher.h"
#include "discovery/discovery.h"
#include "system_ui/folder_chooser.h"
#include "system_ui/terminal.h"

namespace lumenary {

namespace {

// Runs after the installer so the window stays open until the user has read its outcome.
constexpr std::string_view kInstallTail =
    "; echo; echo '\u2014 done \u2014'; read -n 1 -s -r -p 'Press any key to close\u2026'";

}  // namespace

void register_discovery_commands(CommandTable& table) {
  table.add({"locate_app", CommandEffect::ReadOnly, [](const ArgReader& args) -> BoundCommand {
               AppKind kind = args.kind("kind");
               return [kind](AppCtx& ctx) -> Result<OJson> {
                 auto found = locate_installed_app(ctx.platform, kind);
                 return found ? installed_app_json(*found) : OJson(nullptr);
               };
             }});
  table.add({"list_installed_apps", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson list = OJson::array();
                 for (AppKind kind : kAllKinds) {
                   if (auto found = locate_installed_app(ctx.platform, kind))
                     list.push_back(installed_app_json(*found));
                 }
                 return list;
               };
             }});
  table.add({"install_cli", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               AppKind kind = args.kind("kind");
               return [kind](AppCtx& ctx) -> Result<OJson> {
                 auto command = install_command(kind);
                 if (kind_flavor(kind) != AppFlavor::Cli || !command)
                   return CommandError::other(std::string(display_name(kind)) + " has no install command");
                 std::string line = std::string(*command) + std::string(kInstallTail);
                 LUMENARY_TRY(
                     open_in_terminal(ctx.platform, line, "Install " + std::string(command_name(kind))));
                 ctx.history.append(HistoryKind::OfficialOpened, std::nullopt,
                                    history_text::install_started(*command));
                 return OJson(std::string(*command));
               };
             }});
  table.add({"choose_launch_directory", CommandEffect::ChangesState,
             [](const ArgReader& args) -> BoundCommand {
               std::string prompt =
                   args.optional_string("prompt").value_or(std::string(kDefaultChooserPrompt));
               return [prompt](AppCtx& ctx) -> Result<OJson> {
                 Result<std::optional<std::string>> chosen = CommandError::other("");
                 if (auto native = ctx.shell.choose_folder(prompt))
                   chosen = std::move(*native);
                 else
                   chosen = choose_folder_with_tools(ctx.platform, prompt);
                 if (!chosen) return chosen.error();
                 return *chosen ? OJson(**chosen) : OJson(nullptr);
               };
             },
             // The chooser belongs on the caller's own display.
             CommandPlace::CallerProcess});
}

}  // namespace lumenary
