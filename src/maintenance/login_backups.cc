/*
 * Lists, restores and deletes the folders a login reset moves under the backups root, one
 * subfolder per kind. Each is named by profile id and local time with an optional numeric suffix,
 * and may have a "{name}.json" note beside it. Folder access starts from descriptors opened with
 * O_NOFOLLOW. A backup whose profile still exists belongs to that profile; one whose profile is
 * gone is reached through its kind. A restore first turns the current data folder into a backup,
 * then renames the chosen backup into its place.
 */
#include "maintenance/login_backups.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/tree_walk.h"
#include "maintenance/login_reset.h"
#include "process/process_table.h"
#include "store/owned_data.h"

namespace lumenary {

namespace {

constexpr std::string_view kNoteSuffix = ".json";

// Empty counts as false, so a lone "-" suffix or a missing field never passes is_backup_name.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYYMMDD-HHMMSS" local time as RFC 3339 UTC; empty when it is no such time.
std::string date_of(std::string_view stamp) {
  // Fields are read at fixed offsets of "YYYYMMDD-HHMMSS", skipping the dash at 8; callers pass
  // only names that passed is_backup_name, so stoi sees only digits.
  struct tm local {};
  local.tm_year = std::stoi(std::string(stamp.substr(0, 4))) - 1900;
  local.tm_mon = std::stoi(std::string(stamp.substr(4, 2))) - 1;
  local.tm_mday = std::stoi(std::string(stamp.substr(6, 2)));
  local.tm_hour = std::stoi(std::string(stamp.substr(9, 2)));
  local.tm_min = std::stoi(std::string(stamp.substr(11, 2)));
  local.tm_sec = std::stoi(std::string(stamp.substr(13, 2)));
  // -1 lets mktime decide whether daylight saving applied; mktime normalizes out-of-range fields,
  // so only an unrepresentable time gives the empty date.
  local.tm_isdst = -1;
  std::time_t t = ::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return {};
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::optional<std::string> note_name(const fs::path& backup) {
  // The note is read up to 64 KiB; a missing file, bad JSON, a non-object or a non-string
  // profileName each give no name, not an error.
  auto text = read_regular_file(fs::path(backup.string() + std::string(kNoteSuffix)), 64 * 1024);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text, nullptr);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("profileName");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The kind's backups folder, opened without following a link anywhere below the backups root.
Result<Fd> open_kind_backups(const StoragePaths& paths, AppKind kind) {
  // Root and kind folder are each opened with O_NOFOLLOW, the kind folder relative to the root, so
  // a symbolic link at either level is an Io error; callers treat it as no backups or not found.
  Fd root(::open(paths.backups_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return CommandError::io_errno(errno);
  Fd kind_fd(::openat(root.get(), std::string(kind_id(kind)).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (kind_fd.get() < 0) return CommandError::io_errno(errno);
  return kind_fd;
}

CommandError backup_not_found(const std::string& name) {
  return CommandError::other("backup not found: " + name);
}

OJson entry_json(const BackupEntry& b, uint64_t size) {
  OJson o = OJson::object();
  o["name"] = b.name;
  o["kind"] = std::string(kind_id(b.kind));
  o["profileId"] = b.profile_id;
  o["profileName"] = b.profile_name ? OJson(*b.profile_name) : OJson(nullptr);
  o["date"] = b.date;
  o["size"] = size;
  o["path"] = path_text(b.path);
  return o;
}

std::vector<Profile> current_profiles(AppCtx& ctx) {
  auto guard = ctx.store->lock();
  return guard.profiles();
}

bool profile_exists(const std::vector<Profile>& profiles, const std::string& id_text) {
  return std::any_of(profiles.begin(), profiles.end(),
                     [&](const Profile& p) { return p.id.to_string() == id_text; });
}

}  // namespace

// Example: a 36-character id, "-", 8 digits, "-", 6 digits is exactly 52; a suffix must be "-" and
// at least one digit, under 12 characters, so at most 10 digits.
bool is_backup_name(std::string_view name) {
  // 36 (id) + "-YYYYMMDD-HHMMSS" (16), then an optional "-n".
  if (name.size() < 52 || !Uuid::parse(name.substr(0, 36))) return false;
  std::string_view rest = name.substr(36);
  if (rest[0] != '-' || !all_digits(rest.substr(1, 8)) || rest[9] != '-' || !all_digits(rest.substr(10, 6)))
    return false;
  rest = rest.substr(16);
  if (rest.empty()) return true;
  return rest[0] == '-' && all_digits(rest.substr(1)) && rest.size() < 12;
}

void write_backup_note(const fs::path& backup, const Profile& profile) {
  OJson note = OJson::object();
  note["profileId"] = profile.id.to_string();
  note["profileName"] = profile.name;
  note["kind"] = std::string(kind_id(profile.app_kind));
  // Only a help for naming the backup later: a failure leaves the backup without a name.
  (void)atomic_write_file(fs::path(backup.string() + std::string(kNoteSuffix)), dump_pretty(note));
}

// A kind folder that cannot be opened gives an empty list, and the listing's error code is
// ignored; entries not named like backups are skipped.
std::vector<BackupEntry> list_kind_backups(const StoragePaths& paths, AppKind kind) {
  std::vector<BackupEntry> out;
  auto dir = open_kind_backups(paths, kind);
  if (!dir) return out;
  std::vector<Listed> entries;
  (void)list_entries(dir->get(), entries);
  const fs::path kind_dir = paths.backups_root / std::string(kind_id(kind));
  for (const Listed& e : entries) {
    if (!is_backup_name(e.name)) continue;
    BackupEntry b;
    b.kind = kind;
    b.name = e.name;
    b.profile_id = e.name.substr(0, 36);
    b.path = kind_dir / e.name;
    b.date = date_of(std::string_view(e.name).substr(37, 15));
    b.profile_name = note_name(b.path);
    out.push_back(std::move(b));
  }
  // Newest first: the time in the name, then the higher suffix.
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    // Fixed-width digits make text order time order. With equal times the longer suffix comes
    // first, so "-10" precedes "-2" and a name with no suffix comes last; equal lengths compare as
    // text.
    std::string_view ta = std::string_view(a.name).substr(37), tb = std::string_view(b.name).substr(37);
    if (ta.substr(0, 15) != tb.substr(0, 15)) return ta.substr(0, 15) > tb.substr(0, 15);
    if (ta.size() != tb.size()) return ta.size() > tb.size();
    return ta > tb;
  });
  return out;
}

Result<OJson> list_login_backups(AppCtx& ctx, const std::optional<Uuid>& id,
                                 const std::optional<AppKind>& kind) {
  if (id.has_value() == kind.has_value()) return CommandError::other("give either a profile id or a kind");
  std::vector<Profile> profiles = current_profiles(ctx);
  AppKind of_kind;
  std::string id_text;
  if (id) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == *id; });
    if (it == profiles.end()) return CommandError::profile_not_found();
    of_kind = it->app_kind;
    id_text = id->to_string();
  } else {
    of_kind = *kind;
  }
  OJson list = OJson::array();
  for (const BackupEntry& b : list_kind_backups(ctx.paths(), of_kind)) {
    // With an id only that profile's backups are kept; with a kind those whose profile still
    // exists are skipped, leaving the orphans.
    if (id ? b.profile_id != id_text : profile_exists(profiles, b.profile_id)) continue;
    // Sizes are measured after the lock was released; a path that cannot be measured shows size 0.
    auto size = measure_entry(AT_FDCWD, b.path.c_str());
    list.push_back(entry_json(b, size ? *size : 0));
  }
  return list;
}

Result<OJson> restore_login_backup(AppCtx& ctx, const Uuid& id, const std::string& name) {
  if (!is_backup_name(name)) return backup_not_found(name);
  // The store lock is held through the whole restore, so the profile and paths cannot change
  // between the checks and the renames.
  auto guard = ctx.store->lock();
  Profile* found = guard.find_profile(id);
  if (found == nullptr) return CommandError::profile_not_found();
  const Profile profile = *found;
  const std::string owner = name.substr(0, 36);
  // A backup of another existing profile is refused; one whose owner is gone can be restored into
  // this profile.
  if (owner != id.to_string() && profile_exists(guard.profiles(), owner))
    return CommandError::other("that backup belongs to another profile");
  if (running_data_dirs(ctx.platform).count(profile.data_dir) > 0)
    return CommandError::other(profile.name + " is running. Stop it first to restore a backup.");
  auto kind_fd = open_kind_backups(guard.paths(), profile.app_kind);
  if (!kind_fd) return backup_not_found(name);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a link named like a backup as a link, which the folder check then
  // refuses.
  if (::fstatat(kind_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return backup_not_found(name);
  if (!S_ISDIR(st.st_mode)) return CommandError::other("the backup is not a folder: " + name);
  auto opened =
      open_own_data_folder(guard.paths(), guard.profiles(), profile.id, profile.data_dir, DataUse::Move,
                           /*make_parents=*/true);
  if (!opened) return opened.error();
  // moved is empty when the profile has no data folder; then nothing is backed up and backupPath
  // is null.
  auto moved = move_to_backup_at(opened->parent(), opened->name(), guard.paths().backups_root,
                                 profile.app_kind, profile.id.to_string(), std::time(nullptr));
  if (!moved) return moved.error();
  // The data folder's name is free after the move, so the backup is renamed into it from the kind
  // folder's descriptor.
  if (::renameat(kind_fd->get(), name.c_str(), opened->parent(), opened->name().c_str()) != 0) {
    int err = errno;
    // Put the data that was current back, so the profile is as it was.
    if (*moved) {
      fs::path back = **moved;
      (void)::renameat(AT_FDCWD, back.c_str(), opened->parent(), opened->name().c_str());
    }
    return CommandError::io_errno(err);
  }
  // The restored backup's note is removed, since that folder is now the data folder; an unlink
  // failure, such as no note, is ignored.
  if (*moved) write_backup_note(**moved, profile);
  ::unlinkat(kind_fd->get(), (name + std::string(kNoteSuffix)).c_str(), 0);
  std::optional<std::string> backup_text;
  if (*moved) backup_text = path_text(**moved);
  ctx.history.append(HistoryKind::LoginReset, profile.name,
                     "restored " + name + (backup_text ? "; current data backed up to " + *backup_text : ""));
  OJson reply = OJson::object();
  reply["profile"] = profile_to_json(profile);
  reply["restored"] = name;
  reply["backupPath"] = backup_text ? OJson(*backup_text) : OJson(nullptr);
  return reply;
}

Result<OJson> delete_login_backup(AppCtx& ctx, const std::optional<Uuid>& id,
                                  const std::optional<AppKind>& kind, const std::string& name) {
  if (id.has_value() == kind.has_value()) return CommandError::other("give either a profile id or a kind");
  if (!is_backup_name(name)) return backup_not_found(name);
  std::vector<Profile> profiles = current_profiles(ctx);
  AppKind of_kind;
  if (id) {
    auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == *id; });
    if (it == profiles.end()) return CommandError::profile_not_found();
    // With an id the backup must bear that profile's id; with a kind it must belong to no existing
    // profile.
    if (name.substr(0, 36) != id->to_string()) return backup_not_found(name);
    of_kind = it->app_kind;
  } else {
    if (profile_exists(profiles, name.substr(0, 36)))
      return CommandError::other("that backup belongs to a profile");
    of_kind = *kind;
  }
  auto kind_fd = open_kind_backups(ctx.paths(), of_kind);
  if (!kind_fd) return backup_not_found(name);
  struct stat st {};
  // Checked first so an absent backup reports not found instead of an I/O error from the removal.
  if (::fstatat(kind_fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return backup_not_found(name);
  RemoveOutcome removed = remove_entry(kind_fd->get(), name.c_str());
  // A removal that did not complete replies its errno instead of bytes.
  if (!removed.removed) return CommandError::io_errno(removed.error);
  ::unlinkat(kind_fd->get(), (name + std::string(kNoteSuffix)).c_str(), 0);
  OJson reply = OJson::object();
  reply["name"] = name;
  reply["bytesFreed"] = removed.bytes;
  return reply;
}

}  // namespace lumenary
