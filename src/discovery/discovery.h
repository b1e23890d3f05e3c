// Finding the official apps and command-line tools the user installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/platform.h"
#include "process/process_table.h"
#include "store/app_kind.h"

namespace lumenary {

struct InstalledApp {
  AppKind kind = AppKind::Claude;
  std::string app_path;
  std::string executable_path;
  std::optional<std::string> version;
  // Linux desktop entries that start the program other than by its path alone. `env NAME=VALUE
  // … program ARGS`: the assignments, with executable_path the program. `flatpak run OPTIONS
  // APP-ID ARGS`: the app id and the options, with executable_path flatpak itself. ARGS, the
  // entry's own arguments (field codes left out), go before the profile's.
  std::vector<std::string> exec_env = {};
  std::optional<std::string> flatpak_id = {};
  std::vector<std::string> flatpak_options = {};
  std::vector<std::string> exec_args = {};

  bool operator==(const InstalledApp&) const = default;
};
OJson installed_app_json(const InstalledApp& app);

// Where the search looks besides Spotlight and `which`. Tests replace the absolute folders.
struct SearchLocations {
  // Searched before the home folder's tool folders, in this order.
  std::vector<std::filesystem::path> system_tool_dirs = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  std::filesystem::path system_applications = "/Applications";
  // Looked up at each search (HOME, then the account database) when empty.
  std::optional<std::filesystem::path> home;
  // Linux: the XDG data folders whose applications folders hold desktop entries, the user's
  // first. Read from XDG_DATA_HOME and XDG_DATA_DIRS at each search when unset.
  std::optional<std::vector<std::filesystem::path>> data_dirs;
};

// Every fixed path where a command-line tool `name` is looked for, in order.
std::vector<std::filesystem::path> tool_search_paths(const SearchLocations& where, const std::string& name);

// Never fails: every problem only makes a candidate fail.
std::optional<InstalledApp> locate_installed_app(const Platform& platform, AppKind kind);
std::optional<InstalledApp> locate_installed_app(const Platform& platform, AppKind kind,
                                                 const SearchLocations& where);
// OfficialAppMissing / CliBinaryMissing when not found.
Result<InstalledApp> require_installed_app(const Platform& platform, AppKind kind);
Result<InstalledApp> require_installed_app(const Platform& platform, AppKind kind,
                                           const SearchLocations& where);

// The marks of the located desktop app's processes on Linux (install folder, AppImage mount);
// empty on macOS, for the command-line kinds and when the app is not found.
AppIdentity running_identity(const Platform& platform, AppKind kind);
AppIdentity running_identity(const Platform& platform, AppKind kind, const SearchLocations& where);

// A Snap package (started from /snap or listed by snapd): its confinement may keep it out of a
// profile's data folder, which lies in a hidden folder of the home.
bool is_snap(const InstalledApp& app);
// What a user should know about such an app: one sentence naming it and the folder.
std::string snap_note(const InstalledApp& app, const std::string& profiles_root);

// The first line of `tool --version`, trimmed; nullopt when it cannot run, fails or prints nothing.
std::optional<std::string> probe_version(const std::string& tool);

}  // namespace lumenary
