// Which data folder a command may measure, purge, move aside or wipe, and reaching it without
// passing through a symbolic link.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "store/profile.h"
#include "store/storage_paths.h"

namespace lumenary {

// What a command does with the folder; it names the command in a refusal.
enum class DataUse { Measure, Purge, Move, Wipe };

// A data folder reached from the profiles root one folder at a time, each opened without
// following a link: the folder that holds it stays open, so swapping a link in on the way
// afterwards cannot redirect what is done to it. The folder itself may be missing or be a link
// (acted on as the link only).
class OwnedDataFolder {
 public:
  OwnedDataFolder() = default;
  OwnedDataFolder(int parent, std::string name) : parent_(parent), name_(std::move(name)) {}
  OwnedDataFolder(OwnedDataFolder&& other) noexcept;
  OwnedDataFolder& operator=(OwnedDataFolder&& other) noexcept;
  OwnedDataFolder(const OwnedDataFolder&) = delete;
  OwnedDataFolder& operator=(const OwnedDataFolder&) = delete;
  ~OwnedDataFolder();

  // False when a folder on the way does not exist: there is nothing to act on.
  bool reachable() const { return parent_ >= 0; }
  // The folder holding it, open; only when reachable.
  int parent() const { return parent_; }
  const std::string& name() const { return name_; }

 private:
  int parent_ = -1;
  std::string name_;
};

// Ok when `data_dir`, the data folder of profile `id`, is that profile's own, as written and as
// it resolves: an absolute path strictly below the profiles root; not "/", the home folder or one
// of its parents; not one of the program's own folders (the profiles root, a kind folder, ...)
// nor inside the wrappers or backups; and neither equal to, holding nor inside the data folder of
// another profile in `profiles`. A refusal is Other and names `use`.
Status check_own_data_folder(const StoragePaths& paths, const std::vector<Profile>& profiles, const Uuid& id,
                             const std::string& data_dir, DataUse use);

// check_own_data_folder, then opens the folders from the profiles root down to the one that
// holds the data folder, refusing a symbolic link or ".." anywhere on the way (a trailing "/" or
// "/." makes the data folder itself part of the way). With `make_parents` missing folders on the
// way are made (0700); without, one missing leaves the result not reachable.
Result<OwnedDataFolder> open_own_data_folder(const StoragePaths& paths, const std::vector<Profile>& profiles,
                                             const Uuid& id, const std::string& data_dir, DataUse use,
                                             bool make_parents = false);

// The same rule for a wipe of `profile`: refused before anything changes, so the delete that
// asked for it does not happen either.
Status check_data_wipe(const StoragePaths& paths, const std::vector<Profile>& profiles,
                       const Profile& profile);

}  // namespace lumenary
