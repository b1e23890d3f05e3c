// What a wrapper adds to the shared bundle in each flavour. Both are compiled everywhere;
// wrapper_bundle.cc picks one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

// What the launcher script needs beyond the profile: empty on macOS.
struct LauncherExtras {
  std::string terminal_function;            // the shell function that opens a terminal
  std::optional<std::string> window_class;  // the desktop app's window class
  std::optional<std::string> launch_log;    // where the desktop launcher keeps the app's errors
};

namespace on_macos {
// Makes Finder and LaunchServices notice the new bundle; its outcome does not matter.
void announce_bundle(const ToolPaths& tools, const std::filesystem::path& bundle);
std::vector<std::string> open_argv(const ToolPaths& tools, const std::filesystem::path& bundle,
                                   const std::optional<std::string>& argument);
}  // namespace on_macos

namespace on_linux {
LauncherExtras launcher_extras(const StoragePaths& paths, const Profile& profile);
// Renders the launcher icon into the bundle being built; false when there is none.
bool write_desktop_icon(const Profile& profile, const std::filesystem::path& resources);
// The desktop entry that lists the wrapper among the user's applications.
Status announce_bundle(const StoragePaths& paths, const Profile& profile, const std::filesystem::path& bundle,
                       bool has_icon);
std::vector<std::string> open_argv(const std::filesystem::path& bundle,
                                   const std::optional<std::string>& argument);
}  // namespace on_linux

}  // namespace lumenary
