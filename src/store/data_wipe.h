// What a profile's data wipe may delete.
#pragma once

#include <vector>

#include "core/error.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

// Ok when the data folder of `profile` may be deleted with everything in it. Refused (Other,
// naming the folder and the reason) when it is not an absolute path; when it is "/", the home
// folder or an ancestor of it; when it is or holds the program's own files (appSupportRoot, the
// profiles root and its kind folders, profiles.json, preferences.json, the wrappers, backups and
// launcher-entry folders) or lies inside the wrappers or backups; when it is, holds or lies inside
// the data folder of another profile in `profiles`. Symbolic links are resolved as well, so a
// link cannot disguise any of these.
Status check_data_wipe(const StoragePaths& paths, const std::vector<Profile>& profiles,
                       const Profile& profile);

}  // namespace lumenary
