// A profile as one file: export to a zstd-compressed tar with a manifest first, and import as a
// new profile.
#pragma once

#include <string>

#include "app/app_ctx.h"
#include "app/archive_port.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace lumenary {

// The archive format this program writes; a higher one is refused.
inline constexpr int kProfileArchiveFormat = 1;
inline constexpr std::string_view kProfileArchiveTag = "lumenary-profile";

// Writes the profile's record and, with `include_data`, its data folder without the purgeable
// caches to `target`: through a temporary file beside it, synced and renamed into place, so the
// target holds a whole archive or what it held before. A running desktop profile is refused; a
// running command-line profile is exported with a warning. Replies {path, archiveBytes,
// dataFiles, dataBytes, folders, links, skippedSpecial, skippedLinks, warnings}.
Result<OJson> export_profile(AppCtx& ctx, ArchivePort& port, const Uuid& id, const std::string& target,
                             bool include_data);

// Makes a new profile from an archive: a new id, the name made unique in its kind ("Work (2)"),
// colour and kind kept, the data unpacked into a staging folder that is renamed into place before
// the profile is added to profiles.json. A refused archive leaves nothing behind. Replies
// {profile, warnings}.
Result<OJson> import_profile_archive(AppCtx& ctx, ArchivePort& port, const std::string& archive,
                                     const UnpackLimits& limits = {});

// The first free name of `kind`: `name` itself, else "name (2)", "name (3)", ...
std::string unique_profile_name(ProfileStore::Guard& guard, AppKind kind, const std::string& name);

// Removes what interrupted imports left in the kind folder `kind_dir`: staging folders, and data
// folders still marked unfinished that no profile of `profiles` names. Folders another import
// still works in are left.
void clean_import_leftovers(const fs::path& kind_dir, const std::vector<Profile>& profiles);

}  // namespace lumenary
