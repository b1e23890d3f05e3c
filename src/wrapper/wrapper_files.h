// The text of every file of a profile's wrapper bundle.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/uuid.h"
#include "discovery/discovery.h"
#include "store/app_kind.h"
#include "store/profile.h"

namespace lumenary {

inline constexpr std::string_view kLauncherName = "LumenaryLauncher";
inline constexpr std::string_view kInnerScriptName = "profile-launch.sh";

// "&", "<" and ">" as entities, CR as "&#13;"; characters XML 1.0 cannot carry (other C0
// controls, U+FFFE, U+FFFF) become U+FFFD. Quotes are left alone.
std::string xml_escape(std::string_view text);

// The name with every "/", ":" and "\" replaced by "-".
std::string wrapper_safe_name(std::string_view name);
// "{label} - {safe name}".
std::string wrapper_bundle_title(AppKind kind, std::string_view name);
// "{title}.app".
std::string wrapper_bundle_name(AppKind kind, std::string_view name);
// "{title}{suffix}.app" in at most `name_max` bytes: when it would be longer, the safe name is
// cut at a character boundary (the display name inside the bundle stays whole).
std::string wrapper_bundle_file_name(AppKind kind, std::string_view name, std::string_view suffix = {},
                                     size_t name_max = 255);
// wrappers root / kind id / bundle name.
fs::path wrapper_bundle_path(const fs::path& wrappers_root, AppKind kind, std::string_view name);
// "com.lumenary.profile.{kind id}.{first 12 ASCII letters or digits of the id text}".
std::string wrapper_bundle_identifier(AppKind kind, const Uuid& id);

// The isolation variable and its folder (data folder joined with the kind's sub-folder).
struct EnvIsolation {
  std::string var;
  std::string path;
};
std::optional<EnvIsolation> env_isolation(AppKind kind, std::string_view data_dir);

std::string info_plist_text(const Profile& profile);
// Sorted keys, two-space pretty JSON. Serialization error when a text is not valid UTF-8.
Result<std::string> profile_description_text(const Profile& profile, std::string_view executable_path);

// The window class of a desktop profile's windows on Linux, unique to the profile, so that its
// windows group under the profile's own launcher (StartupWMClass) rather than the official app's.
std::string wrapper_wm_class(AppKind kind, const Uuid& id);

// How long a launcher watches its app: an exit with a failure status in that time is a start
// that failed.
inline constexpr int kLaunchWatchSeconds = 10;

// Contents/MacOS/LumenaryLauncher of the desktop kinds. With a window class (Linux), the
// Chromium-based apps also get --class= before the data folder, which stays the last own argument.
// With a launch log (Linux) the app is watched as desktop_watch_command does instead of exec'd.
std::string desktop_launcher_script(const Profile& profile, std::string_view executable_path,
                                    const std::optional<std::string>& wm_class = std::nullopt,
                                    const std::optional<std::string>& launch_log = std::nullopt);
// The words that start a located desktop app on Linux. With a profile, in its isolation: the
// window class (when given) and --user-data-dir= come last, and a Flatpak app also gets the data
// folder shared into its sandbox (--filesystem=) and its isolation variable (--env=). Without
// one, the app as its own entry starts it.
std::vector<std::string> desktop_app_words(const InstalledApp& app, const Profile* profile,
                                           const std::optional<std::string>& wm_class = std::nullopt);
// desktop_launcher_script for the located app: an app started through env or flatpak run gets
// its words from desktop_app_words.
std::string desktop_launcher_script_for(const Profile& profile, const InstalledApp& app,
                                        const std::optional<std::string>& wm_class,
                                        const std::optional<std::string>& launch_log);

// The `bash -c` text that runs `words` (the app's) in the profile's isolation with standard error
// in `launch_log`, watched for kLaunchWatchSeconds: a failure in that time sends a desktop
// notification naming the profile and the status and is the script's own exit status; 0 when
// the app still runs then. The words are in the text, not the shell's arguments, so the shell
// never looks like the app with the profile's data folder to the process table.
std::string desktop_watch_command(const Profile& profile, std::string_view launch_log,
                                  const std::vector<std::string>& words);
// Contents/MacOS/LumenaryLauncher of the command-line kinds. On Linux `terminal_function` is the
// text of the bash function `lumenary_open_terminal TITLE COMMAND_LINE`; macOS ignores it.
std::string cli_launcher_script(Flavor flavor, const Profile& profile, std::string_view terminal_function);
// Contents/Resources/profile-launch.sh of the command-line kinds.
std::string inner_start_script(Flavor flavor, const Profile& profile, std::string_view executable_path);

// A value of a desktop entry string key, escaped as the Desktop Entry format requires.
std::string desktop_entry_escape(std::string_view text);
// One Exec argument: double-quoted with `"`, "`", "$" and "\" escaped, "%" doubled, then
// escaped as a string value.
std::string desktop_exec_quote(std::string_view argument);

struct DesktopEntryFacts {
  std::string title;     // Name
  std::string comment;   // Comment
  std::string launcher;  // the bundle's launcher script
  std::optional<std::string> icon_png;
  std::optional<std::string> wm_class;  // StartupWMClass
  std::string profile_id;               // X-Lumenary-Profile-Id, which marks the entry as Lumenary's
  bool takes_folder = false;            // Exec passes one folder (%f) to the launcher
};
std::string desktop_entry_text(const DesktopEntryFacts& facts);

}  // namespace lumenary
