// The parts of the search for installed apps that differ between the flavours; discovery.cc
// picks one. Both are compiled everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/platform.h"
#include "discovery/discovery.h"
#include "process/runner.h"

namespace lumenary {

// Look-ups and version probes run while the store lock may be held (a launch): a tool that
// hangs counts as not answering.
SpawnOptions discovery_probe_options();
bool is_folder(const std::filesystem::path& p);
bool is_plain_file(const std::filesystem::path& p);

namespace on_macos {
// The first existing folder Spotlight lists for the app's bundle identifier.
std::optional<std::string> spotlight_bundle(const ToolPaths& tools, AppKind kind);
// `which name`, taken only when it names a regular file.
std::optional<std::string> which_tool(const ToolPaths& tools, const std::string& name);
}  // namespace on_macos

namespace on_linux {
// Desktop entries on the XDG data folders, then AppImages in the home folder.
std::optional<InstalledApp> installed_desktop_app(AppKind kind, const SearchLocations& where,
                                                  const std::optional<std::filesystem::path>& home);
// PATH is searched in-process, so no particular `which` needs to be installed.
std::optional<std::string> which_tool(const std::string& name);
}  // namespace on_linux

}  // namespace lumenary
