// The ordered list of all profiles and its file, profiles.json.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/sync.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

class ProfileStore {
 public:
  // Creates the folders, then loads profiles.json.
  static Result<std::unique_ptr<ProfileStore>> open(const StoragePaths& paths);
  // A missing file is the empty list; a read error is Io, a parse error Serialization.
  static Result<std::vector<Profile>> load(const fs::path& file);

  // The store held by one command: this process's lock plus the lock file shared with other
  // Lumenary processes (GUI, CLI, bridge). On entry the list is brought up to date when another
  // process replaced the file since this one last read or wrote it, and a change an earlier
  // command made but could not save is dropped. If the file cannot be read the list as last read
  // stays usable, but save() refuses with that error rather than overwrite it. Without the lock
  // file (a read-only file system) the list is still read; save() refuses with the lock's error.
  class Guard {
   public:
    std::vector<Profile>& profiles() { return store_->profiles_; }
    const StoragePaths& paths() const { return store_->paths_; }
    // Replaces the list with the file's content; on error the list is unchanged.
    Status reload();
    Status save();
    std::optional<size_t> find(const Uuid& id) const;
    Profile* find_profile(const Uuid& id);
    bool name_taken(AppKind kind, std::string_view cleaned_name, const std::optional<Uuid>& excluded) const;

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class ProfileStore;
    explicit Guard(ProfileStore* store);
    Guard(ProfileStore* store, std::try_to_lock_t);
    void refresh();
    ProfileStore* store_;
    RecoveringGuard lock_;
    std::optional<FileLock> file_lock_;
    std::optional<CommandError> lock_error_;
    std::optional<CommandError> refresh_error_;
  };

  // Blocks until both locks are held. Never fails: a lock file that cannot be opened leaves the
  // guard without inter-process exclusion (reading needs none: saves replace the file whole)
  // and its save() reports the error.
  Guard lock();
  // The same, but only when no other thread of this process holds the store; nullptr otherwise.
  std::unique_ptr<Guard> try_lock();

  // The list profiles.json holds now, read without the store's locks (saves replace the file
  // whole). Parsed once and shared while the file's stamp, or else its bytes, stay the same; a
  // write by this process or another changes the stamp. Errors as load().
  using Snapshot = std::shared_ptr<const std::vector<Profile>>;
  Result<Snapshot> committed();

  // Fixed after start-up; readable without the lock.
  const StoragePaths& paths() const { return paths_; }
  RecoverableMutex& mutex() { return mutex_; }

  explicit ProfileStore(StoragePaths paths) : paths_(std::move(paths)) {}

 private:
  fs::path lock_file() const;
  // The file's text; nullopt when there is no file (no profiles yet).
  static Result<std::optional<std::string>> read_file(const fs::path& file);
  // The list that text holds; no file holds none.
  static Result<std::vector<Profile>> parse_file(const std::optional<std::string>& text);

  StoragePaths paths_;
  RecoverableMutex mutex_;
  std::vector<Profile> profiles_;
  std::vector<Profile> synced_;  // the list as this process last read or wrote it
  FileStamp stamp_;              // what the file was then

  void forget_committed();
  std::mutex committed_mutex_;
  Snapshot committed_;
  FileStamp committed_stamp_;
  int64_t committed_read_ns_ = 0;              // wall clock before that read
  std::optional<std::string> committed_text_;  // its bytes; nullopt: there was no file
};

}  // namespace lumenary
