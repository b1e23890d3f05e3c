// The backups a login reset leaves under "Profile Backups": listing, restoring and deleting them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/app_ctx.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace lumenary {

struct BackupEntry {
  AppKind kind = AppKind::Claude;
  std::string name;                         // "{profile id}-{YYYYMMDD}-{HHMMSS}[-n]"
  std::string profile_id;                   // its first 36 characters
  std::optional<std::string> profile_name;  // from its note; none for a backup without one
  std::string date;                         // the time in its name, RFC 3339 UTC
  fs::path path;
};

// Whether `name` has the form of a backup name.
bool is_backup_name(std::string_view name);

// Records beside a backup whose profile it was, so its name is still known once the profile is
// deleted: "{backup}.json" with {profileId, profileName, kind}.
void write_backup_note(const fs::path& backup, const Profile& profile);

// Every backup of `kind`, newest first.
std::vector<BackupEntry> list_kind_backups(const StoragePaths& paths, AppKind kind);

// {id} gives the profile's backups; {kind} the backups of that kind whose profile no longer
// exists. Each is {name, kind, profileId, profileName, date, size, path}, newest first.
Result<OJson> list_login_backups(AppCtx& ctx, const std::optional<Uuid>& id,
                                 const std::optional<AppKind>& kind);

// Puts the backup `name` (the profile's own, or one whose profile no longer exists) in place of the
// profile's data folder; the current data folder first becomes a backup itself. Refused while
// the profile runs. Replies {profile, restored, backupPath}.
Result<OJson> restore_login_backup(AppCtx& ctx, const Uuid& id, const std::string& name);

// Removes the backup `name` of the profile `id`, or with `kind` one whose profile no longer
// exists. Replies {name, bytesFreed}.
Result<OJson> delete_login_backup(AppCtx& ctx, const std::optional<Uuid>& id,
                                  const std::optional<AppKind>& kind, const std::string& name);

}  // namespace lumenary
