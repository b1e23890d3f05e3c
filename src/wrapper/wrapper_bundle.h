// Writing and removing a profile's wrapper bundle.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"
#include "discovery/discovery.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

// Locates the kind's official app or tool, then writes the bundle below paths.wrappers_root
// (and on Linux its desktop entry). `profiles` is the whole list: a bundle belongs to one profile,
// so the path is one no other profile records or owns (wrapper_bundle_path_for). The new bundle is
// built beside the old one and swapped in whole. Returns the bundle's path.
Result<fs::path> write_wrapper_bundle(const Platform& platform, const StoragePaths& paths,
                                      const Profile& profile, const std::vector<Profile>& profiles);

// The same with the app already located. Fallback icons are looked up in `fallback_resources`
// when given, else beside the running program (find_fallback_icon).
Result<fs::path> write_wrapper_bundle_for(const Platform& platform, const StoragePaths& paths,
                                          const Profile& profile, const InstalledApp& app,
                                          const std::optional<fs::path>& fallback_resources = std::nullopt,
                                          const std::vector<Profile>& profiles = {});

// The bundle path of a profile: wrappers root / kind id / bundle name, where the name gets a
// suffix made from the profile's id when another profile of the kind already records a bundle of
// that name, or a bundle of that name on disk names another profile (names compared the way a
// case-insensitive file system does), and is cut to fit the file system's name limit.
Result<fs::path> wrapper_bundle_path_for(const StoragePaths& paths, const Profile& profile,
                                         const std::vector<Profile>& profiles);

// The profile id that a bundle's profile.json names; none when it cannot be read.
std::optional<Uuid> wrapper_bundle_owner(const fs::path& bundle);

// The key under which two bundle names are the same on a case-insensitive file system.
std::string bundle_name_key(std::string_view name);

// wrapper-icons/{colour}.icns, else icon.icns, else AppIcon.icns in the Resources folder two
// levels above the running executable.
std::optional<fs::path> find_fallback_icon(ProfileColor color);
std::optional<fs::path> find_fallback_icon_in(const fs::path& resources, ProfileColor color);

// Linux: the freedesktop entry that shows a bundle in the application launcher.
fs::path wrapper_desktop_entry_path(const StoragePaths& paths, const fs::path& bundle_path);

// The words that start a written wrapper, detached: macOS asks LaunchServices (`open -n`), Linux
// runs its launcher script. `argument` reaches the launcher (a working folder).
std::vector<std::string> wrapper_open_argv(const Platform& platform, const fs::path& bundle,
                                           const std::optional<std::string>& argument);

// Deletes the bundle of profile `owner` and (Linux) its desktop entry. Only a bundle directly in a
// kind folder of wrappersRoot (wrappers root / kind id / name, no link on the way nor the bundle
// a link) whose own profile.json names `owner` is deleted; anything else (a kind folder, a path
// inside a bundle, a bundle of another profile or of none) is refused with Other, so a damaged
// or shared record cannot remove another's files. A bundle already gone is fine.
Status remove_wrapper_bundle(const StoragePaths& paths, const std::string& bundle_path, const Uuid& owner);

}  // namespace lumenary
