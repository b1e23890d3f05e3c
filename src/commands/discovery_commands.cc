/*
 * Registers the commands that find installed apps, start a CLI installer in a terminal and show a
 * folder chooser. Each registration reads its arguments in the bind lambda and captures them by
 * value in the returned body, which is the only part that touches the platform, the store, history
 * or the shell. The locate and list commands are read-only. install_cli and
 * choose_launch_directory have effects, and the chooser is kept to the calling process.
 */
#include "commands/dispatcher.h"
#include "core/fs.h"
#include "discovery/discovery.h"
#include "store/storage_paths.h"
#include "system_ui/folder_chooser.h"
#include "system_ui/terminal.h"

namespace lumenary {

namespace {

// Runs after the installer so the window stays open until the user has read its outcome.
constexpr std::string_view kInstallTail =
    "; echo; echo '\u2014 done \u2014'; read -n 1 -s -r -p 'Press any key to close\u2026'";

// Where the chooser opens: the profile's last launch folder while it is still a folder, else home.
std::string initial_launch_folder(AppCtx& ctx, const std::optional<Uuid>& id) {
  std::optional<std::string> last;
  if (id) {
    // The store lock is held only while the profile is looked up and its folder copied out, not
    // during the directory check below.
    auto guard = ctx.store->lock();
    if (const Profile* profile = guard.find_profile(*id)) last = profile->last_folder;
  }
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable folder from throwing; such a folder just
  // falls through to home.
  if (last && fs::is_directory(*last, ec)) return *last;
  auto home = lookup_home();
  // With no home directory the chooser is given an empty string as its starting folder.
  return home ? path_text(*home) : std::string();
}

}  // namespace

void register_discovery_commands(CommandTable& table) {
  table.add({"locate_app", CommandEffect::ReadOnly, [](const ArgReader& args) -> BoundCommand {
               AppKind kind = args.kind("kind");
               return [kind](AppCtx& ctx) -> Result<OJson> {
                 auto found = locate_installed_app(ctx.platform, kind);
                 // An app that is not found is a null reply, not a command failure.
                 return found ? installed_app_json(*found) : OJson(nullptr);
               };
             }});
  table.add({"list_installed_apps", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson list = OJson::array();
                 // Apps appear in kAllKinds order, and kinds that are not found are skipped.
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
                 // Only CLI-flavored kinds that have an install command qualify; anything else
                 // fails before any terminal opens.
                 if (kind_flavor(kind) != AppFlavor::Cli || !command)
                   return CommandError::other(std::string(display_name(kind)) + " has no install command");
                 std::string line = std::string(*command) + std::string(kInstallTail);
                 LUMENARY_TRY(
                     open_in_terminal(ctx.platform, line, "Install " + std::string(command_name(kind))));
                 // History records only that the installer was started, after the terminal opened;
                 // its outcome is not known here.
                 ctx.history.append(HistoryKind::OfficialOpened, std::nullopt,
                                    history_text::install_started(*command));
                 return OJson(std::string(*command));
               };
             }});
  table.add({"choose_launch_directory", CommandEffect::ChangesState,
             [](const ArgReader& args) -> BoundCommand {
               std::string prompt =
                   args.optional_string("prompt").value_or(std::string(kDefaultChooserPrompt));
               std::optional<Uuid> id;
               // The id is probed as a string first, so an absent or null id means no profile,
               // while a present but malformed one still fails through uuid.
               if (args.optional_string("id")) id = args.uuid("id");
               return [prompt, id](AppCtx& ctx) -> Result<OJson> {
                 const std::string initial = initial_launch_folder(ctx, id);
                 // A placeholder, always replaced by one of the two branches below.
                 Result<std::optional<std::string>> chosen = CommandError::other("");
                 // The shell's own chooser is tried first; when it gives no result, the external
                 // tools are used instead.
                 if (auto native = ctx.shell.choose_folder(prompt, initial))
                   chosen = std::move(*native);
                 else
                   chosen = choose_folder_with_tools(ctx.platform, prompt, initial);
                 if (!chosen) return chosen.error();
                 // An empty inner optional becomes a null reply; a chosen folder becomes a JSON
                 // string.
                 return *chosen ? OJson(**chosen) : OJson(nullptr);
               };
             },
             // The chooser belongs on the caller's own display.
             CommandPlace::CallerProcess});
}

}  // namespace lumenary
