#include "store/profile_store.h"
#include "core/text.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace lumenary {

Result<std::optional<std::string>> ProfileStore::read_file(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::optional<std::string>();
  auto text = read_regular_file(file);
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<Profile>> ProfileStore::parse_file(const std::optional<std::string>& text) {
  if (!text) return std::vector<Profile>{};
  return parse_profiles_text(*text);
}

Result<std::vector<Profile>> ProfileStore::load(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return text.error();
  return parse_file(*text);
}

namespace {

// A file changed twice within one tick of the file system's clock can keep its stamp (an edit
// in place of the same size). Every change sets the change time to the clock's now, so a stamp
// whose change time is well before the read cannot come back after a later change.
constexpr int64_t kStampTrustNs = 2'000'000'000;

int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<ProfileStore::Snapshot> ProfileStore::committed() {
  FileStamp now = FileStamp::of(paths_.profiles_config);
  {
    std::lock_guard lock(committed_mutex_);
    bool settled = committed_read_ns_ - committed_stamp_.ctime_ns > kStampTrustNs;
    if (committed_ && now == committed_stamp_ && settled) return committed_;
  }
  int64_t read_at = wall_clock_ns();
  auto text = read_file(paths_.profiles_config);
  if (!text) return text.error();
  Snapshot snapshot;
  {
    // The same bytes as the last read: its list, without parsing it again. Until a write has
    // aged past the trust window every read comes here, and a list asked for at a bridge's rate
    // would otherwise be parsed again each time.
    std::lock_guard lock(committed_mutex_);
    if (committed_ && committed_text_ == *text) snapshot = committed_;
  }
  if (!snapshot) {
    auto list = parse_file(*text);
    if (!list) return list.error();
    snapshot = std::make_shared<const std::vector<Profile>>(std::move(*list));
  }
  // Replaced during the read: the list is the newer file's or the older's, so it is not kept.
  if (FileStamp::of(paths_.profiles_config) != now) return snapshot;
  std::lock_guard lock(committed_mutex_);
  committed_ = snapshot;
  committed_stamp_ = now;
  committed_read_ns_ = read_at;
  committed_text_ = std::move(*text);
  return snapshot;
}

void ProfileStore::forget_committed() {
  std::lock_guard lock(committed_mutex_);
  committed_.reset();
}

Result<std::unique_ptr<ProfileStore>> ProfileStore::open(const StoragePaths& paths) {
  LUMENARY_TRY(paths.ensure_directories());
  auto store = std::make_unique<ProfileStore>(paths);
  // Only for a consistent first read; a store that cannot be locked (read-only) still opens.
  auto file_lock = FileLock::acquire(store->lock_file());
  store->stamp_ = FileStamp::of(paths.profiles_config);
  auto list = load(paths.profiles_config);
  if (!list) return list.error();
  store->profiles_ = std::move(*list);
  store->synced_ = store->profiles_;
  return store;
}

fs::path ProfileStore::lock_file() const {
  fs::path p = paths_.profiles_config;
  p += ".lock";
  return p;
}

ProfileStore::Guard ProfileStore::lock() {
  return Guard(this);
}

std::unique_ptr<ProfileStore::Guard> ProfileStore::try_lock() {
  std::unique_ptr<Guard> guard(new Guard(this, std::try_to_lock));
  if (!guard->lock_.owns_lock()) return nullptr;
  return guard;
}

ProfileStore::Guard::Guard(ProfileStore* store) : store_(store), lock_(store->mutex_) {
  refresh();
}

ProfileStore::Guard::Guard(ProfileStore* store, std::try_to_lock_t)
    : store_(store), lock_(store->mutex_, std::try_to_lock) {
  if (lock_.owns_lock()) refresh();
}

void ProfileStore::Guard::refresh() {
  auto acquired = FileLock::acquire(store_->lock_file());
  if (!acquired) {
    // The folder may have been removed under us; saving recreates it, so try once more.
    if (create_dir_all(store_->paths_.app_support_root)) acquired = FileLock::acquire(store_->lock_file());
  }
  if (acquired) {
    file_lock_.emplace(std::move(acquired).value());
  } else {
    lock_error_ = acquired.error();
  }
  // A change that never reached the file (its save failed) must not come back with a later save.
  bool unsaved = store_->profiles_ != store_->synced_;
  if (unsaved) store_->profiles_ = store_->synced_;
  FileStamp now = FileStamp::of(store_->paths_.profiles_config);
  if (now == store_->stamp_ && !unsaved) return;
  auto list = load(store_->paths_.profiles_config);
  if (!list) {
    refresh_error_ = list.error();
    return;
  }
  store_->profiles_ = std::move(*list);
  store_->synced_ = store_->profiles_;
  store_->stamp_ = now;
}

Status ProfileStore::Guard::reload() {
  FileStamp now = FileStamp::of(store_->paths_.profiles_config);
  auto list = load(store_->paths_.profiles_config);
  if (!list) return list.error();
  store_->profiles_ = std::move(*list);
  store_->synced_ = store_->profiles_;
  store_->stamp_ = now;
  refresh_error_.reset();
  return ok_status();
}

Status ProfileStore::Guard::save() {
  // Never overwrite a file this process could not read: the change would erase another's.
  if (refresh_error_) return *refresh_error_;
  if (lock_error_) return *lock_error_;
  const fs::path& file = store_->paths_.profiles_config;
  LUMENARY_TRY(create_dir_all(file.parent_path()));
  // A profiles.json that is a link (kept with the user's dotfiles) stays one.
  LUMENARY_TRY(atomic_write_store_file(file, serialize_profiles(store_->profiles_), LinkMode::Follow));
  // The new stamp tells readers as well; this also covers a file system that reuses it.
  store_->forget_committed();
  store_->synced_ = store_->profiles_;
  store_->stamp_ = FileStamp::of(file);
  return ok_status();
}

std::optional<size_t> ProfileStore::Guard::find(const Uuid& id) const {
  const auto& list = store_->profiles_;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return i;
  }
  return std::nullopt;
}

Profile* ProfileStore::Guard::find_profile(const Uuid& id) {
  auto i = find(id);
  return i ? &store_->profiles_[*i] : nullptr;
}

bool ProfileStore::Guard::name_taken(AppKind kind, std::string_view cleaned_name,
                                     const std::optional<Uuid>& excluded) const {
  for (const auto& p : store_->profiles_) {
    if (p.app_kind != kind) continue;
    if (excluded && p.id == *excluded) continue;
    if (equal_ascii_fold(p.name, cleaned_name)) return true;
  }
  return false;
}

}  // namespace lumenary
