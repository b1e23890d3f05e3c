/*
 * Moves a profile's data folder aside as a time-stamped backup and makes an empty one in its
 * place, which clears its login. The folder is opened once by open_own_data_folder, and later
 * steps act on its parent descriptor and name. backup_path_for picks the first free name and
 * rename_no_replace claims it, retrying when a name is taken in between.
 */
#include "maintenance/login_reset.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "discovery/discovery.h"
#include "maintenance/login_backups.h"
#include "process/stop.h"
#include "store/owned_data.h"

namespace lumenary {
namespace {

// Checks without following links, so a dangling symbolic link also counts as taken.
bool taken_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool taken(const fs::path& p) {
  return taken_at(AT_FDCWD, p.c_str());
}

// A rename that never replaces what is already at `to`; false with EEXIST when something is.
bool rename_no_replace(int from_dir, const char* from, const fs::path& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  // The kernel refuses atomically with EEXIST; EINVAL or ENOSYS means the file system or kernel
  // lacks the flag, and the code falls back.
  if (::renameat2(from_dir, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
#elif defined(__APPLE__)
  // RENAME_EXCL gives the same guarantee; ENOTSUP falls back.
  if (::renameatx_np(from_dir, from, AT_FDCWD, to.c_str(), RENAME_EXCL) == 0) return true;
  if (errno != ENOTSUP) return false;
#endif
  // A file system without the flag: the name was checked free just before.
  if (taken(to)) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from_dir, from, AT_FDCWD, to.c_str()) == 0;
}

}  // namespace

// Local time in 15 characters, the form is_backup_name and date_of expect.
std::string backup_timestamp(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return buf;
}

fs::path backup_path_for(const fs::path& kind_backups, const std::string& id_text,
                         const std::string& timestamp) {
  std::string base = id_text + "-" + timestamp;
  fs::path candidate = kind_backups / base;
  // Example: if "{id}-{stamp}" is taken, "-2", then "-3" and so on are tried until a name is free.
  for (unsigned n = 2; taken(candidate); ++n) candidate = kind_backups / (base + "-" + std::to_string(n));
  return candidate;
}

Result<std::optional<fs::path>> move_to_backup_at(int dirfd, const std::string& name,
                                                  const fs::path& backups_root, AppKind kind,
                                                  const std::string& id_text, std::time_t when) {
  // No entry to move gives no path, and no backups folder is created.
  if (!taken_at(dirfd, name.c_str())) return std::optional<fs::path>{};
  fs::path kind_backups = backups_root / std::string(kind_id(kind));
  LUMENARY_TRY(create_private_dir_all(kind_backups));
  std::string timestamp = backup_timestamp(when);
  for (;;) {
    // The name is chosen again on each pass, so one taken since the check moves on to the next
    // suffix; ENOTEMPTY covers a rename onto a non-empty folder.
    fs::path target = backup_path_for(kind_backups, id_text, timestamp);
    if (rename_no_replace(dirfd, name.c_str(), target)) return std::optional<fs::path>{target};
    // Taken between the check and the rename (another reset in the same second): next name.
    if (errno != EEXIST && errno != ENOTEMPTY) return CommandError::io_errno(errno);
  }
}

Result<std::optional<fs::path>> move_to_backup(const fs::path& data_dir, const fs::path& backups_root,
                                               AppKind kind, const std::string& id_text, std::time_t when) {
  return move_to_backup_at(AT_FDCWD, data_dir.string(), backups_root, kind, id_text, when);
}

Result<OJson> reset_profile_login(ProfileStore& store, HistoryLog& history, const Platform& platform,
                                  const Uuid& id) {
  // The store lock is held through the whole reset, including the stop.
  auto guard = store.lock();
  Profile* found = guard.find_profile(id);
  if (found == nullptr) return CommandError::profile_not_found();
  const Profile profile = *found;
  // Held open from here on, so the folder moved and made again is the one that was checked.
  auto opened = open_own_data_folder(guard.paths(), guard.profiles(), profile.id, profile.data_dir,
                                     DataUse::Move, /*make_parents=*/true);
  if (!opened) return opened.error();
  const int parent = opened->parent();
  const char* name = opened->name().c_str();
  (void)stop_profile_processes(platform, profile.data_dir, profile.app_kind,
                               running_identity(platform, profile.app_kind));
  auto backup = move_to_backup_at(parent, opened->name(), guard.paths().backups_root, profile.app_kind,
                                  profile.id.to_string(), std::time(nullptr));
  if (!backup) return backup.error();
  if (*backup) write_backup_note(**backup, profile);
  // 0700 keeps the new empty folder private to the user.
  if (::mkdirat(parent, name, 0700) != 0) {
    int err = errno;
    struct stat st {};
    // Made again meanwhile (the app restarting): a folder is all that is needed.
    if (err != EEXIST || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return CommandError::io_errno(err);
    }
  }
  // The last launch time is cleared on the stored profile; a failed save returns the error and
  // writes no history entry.
  Profile* again = guard.find_profile(id);
  if (again == nullptr) return CommandError::profile_not_found();
  again->last_launched_at.reset();
  OJson profile_json = profile_to_json(*again);
  LUMENARY_TRY(guard.save());
  std::optional<std::string> backup_text;
  if (*backup) backup_text = path_text(**backup);
  // Without a backup the folder was missing, and the history says only that the login was cleared.
  history.append(HistoryKind::LoginReset, profile.name,
                 backup_text ? history_text::login_backed_up(*backup_text) : history_text::login_cleared());
  OJson reply = OJson::object();
  reply["profile"] = std::move(profile_json);
  reply["backupPath"] = backup_text ? OJson(*backup_text) : OJson(nullptr);
  return reply;
}

}  // namespace lumenary
