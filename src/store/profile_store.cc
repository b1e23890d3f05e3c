#include "store/profile_store.h"
#include "core/text.h"

#include <sys/stat.h>

#include <cerrno>

namespace lumenary {

Result<std::vector<Profile>> ProfileStore::load(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::vector<Profile>{};
  auto text = read_file(file);
  if (!text) return text.error();
  return parse_profiles_text(*text);
}

Result<std::unique_ptr<ProfileStore>> ProfileStore::open(const StoragePaths& paths) {
  LUMENARY_TRY(paths.ensure_directories());
  auto store = std::make_unique<ProfileStore>(paths);
  auto file_lock = FileLock::acquire(store->lock_file());
  if (!file_lock) return file_lock.error();
  store->stamp_ = FileStamp::of(paths.profiles_config);
  auto list = load(paths.profiles_config);
  if (!list) return list.error();
  store->profiles_ = std::move(*list);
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

ProfileStore::Guard::Guard(ProfileStore* store) : store_(store), lock_(store->mutex_) {
  auto acquired = FileLock::acquire(store_->lock_file());
  if (!acquired) {
    // The folder may have been removed under us; saving recreates it, so try once more.
    if (create_dir_all(store_->paths_.app_support_root)) acquired = FileLock::acquire(store_->lock_file());
  }
  if (!acquired) {
    refresh_error_ = acquired.error();
    return;
  }
  file_lock_.emplace(std::move(acquired).value());
  FileStamp now = FileStamp::of(store_->paths_.profiles_config);
  if (now == store_->stamp_) return;
  auto list = load(store_->paths_.profiles_config);
  if (!list) {
    refresh_error_ = list.error();
    return;
  }
  store_->profiles_ = std::move(*list);
  store_->stamp_ = now;
}

Status ProfileStore::Guard::reload() {
  FileStamp now = FileStamp::of(store_->paths_.profiles_config);
  auto list = load(store_->paths_.profiles_config);
  if (!list) return list.error();
  store_->profiles_ = std::move(*list);
  store_->stamp_ = now;
  refresh_error_.reset();
  return ok_status();
}

Status ProfileStore::Guard::save() {
  // Never overwrite a file this process could not read: the change would erase another's.
  if (refresh_error_) return *refresh_error_;
  const fs::path& file = store_->paths_.profiles_config;
  LUMENARY_TRY(create_dir_all(file.parent_path()));
  LUMENARY_TRY(atomic_write_file(file, serialize_profiles(store_->profiles_)));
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
