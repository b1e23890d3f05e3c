// Moving a profile's data folder aside so the app starts signed out, keeping the old folder.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/uuid.h"
#include "store/app_kind.h"
#include "store/history.h"
#include "store/profile_store.h"

namespace lumenary {

// Local time as "%Y%m%d-%H%M%S".
std::string backup_timestamp(std::time_t when);

// "{id}-{timestamp}" in `kind_backups`, or "{id}-{timestamp}-{n}" with the first n from 2 up
// whose path holds nothing (not even a dangling link).
fs::path backup_path_for(const fs::path& kind_backups, const std::string& id_text,
                         const std::string& timestamp);

// Renames `data_dir` (whatever is there, a symbolic link included, never followed) to the first
// free backup name below backups_root / kind id. nullopt when nothing is at `data_dir`.
Result<std::optional<fs::path>> move_to_backup(const fs::path& data_dir, const fs::path& backups_root,
                                               AppKind kind, const std::string& id_text, std::time_t when);
// The same for the entry `name` of the folder open at `dirfd`.
Result<std::optional<fs::path>> move_to_backup_at(int dirfd, const std::string& name,
                                                  const fs::path& backups_root, AppKind kind,
                                                  const std::string& id_text, std::time_t when);

// The whole command: refuses a data folder that is not the profile's own (open_own_data_folder),
// stops the profile, moves its data folder to a backup, makes it again empty, clears lastLaunchedAt and
// writes the history. Holds the store lock throughout. Replies {profile, backupPath}.
Result<OJson> reset_profile_login(ProfileStore& store, HistoryLog& history, const Platform& platform,
                                  const Uuid& id);

}  // namespace lumenary
