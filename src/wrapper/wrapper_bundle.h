// Writing and removing a profile's wrapper bundle.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"
#include "discovery/discovery.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

// Locates the kind's official app or tool, then writes the bundle below paths.wrappers_root
// (and on Linux its desktop entry). Returns the bundle's path.
Result<fs::path> write_wrapper_bundle(const Platform& platform, const StoragePaths& paths,
                                      const Profile& profile);

// The same with the app already located. Fallback icons are looked up in `fallback_resources`
// when given, else beside the running program (find_fallback_icon).
Result<fs::path> write_wrapper_bundle_for(const Platform& platform, const StoragePaths& paths,
                                          const Profile& profile, const InstalledApp& app,
                                          const std::optional<fs::path>& fallback_resources = std::nullopt);

// wrapper-icons/{colour}.icns, else icon.icns, else AppIcon.icns in the Resources folder two
// levels above the running executable.
std::optional<fs::path> find_fallback_icon(ProfileColor color);
std::optional<fs::path> find_fallback_icon_in(const fs::path& resources, ProfileColor color);

// Linux: the freedesktop entry that shows a bundle in the application launcher.
fs::path wrapper_desktop_entry_path(const StoragePaths& paths, const fs::path& bundle_path);

// Deletes a bundle and (Linux) its desktop entry. Only paths inside wrappersRoot are deleted:
// anything else is refused with Other, so a damaged record cannot remove unrelated files.
Status remove_wrapper_bundle(const StoragePaths& paths, const std::string& bundle_path);

}  // namespace lumenary
