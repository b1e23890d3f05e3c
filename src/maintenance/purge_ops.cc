/*
 * Measures and purges a profile's data folder once the ownership rule (open_own_data_folder)
 * allows it, working through a descriptor of the folder opened without following links. Each
 * command copies the profile and the profile list under the store lock and releases it before the
 * slow work, which then runs on that snapshot. Purges refuse or skip running profiles, and record
 * the bytes freed in the history log.
 */
#include "maintenance/purge_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "discovery/running_profiles.h"
#include "maintenance/cache_purge.h"
#include "store/owned_data.h"

namespace lumenary {
namespace {

// Runs `body` on the data folder open at a descriptor once the ownership rule allows `use`;
// `empty` when there is no folder (missing, or a link that is never followed).
template <typename T, typename Body>
Result<T> on_own_data_folder(const StoragePaths& paths, const std::vector<Profile>& profiles, const Uuid& id,
                             const std::string& data_dir, DataUse use, T empty, Body body) {
  auto opened = open_own_data_folder(paths, profiles, id, data_dir, use);
  if (!opened) return opened.error();
  // An unreachable folder yields `empty` without opening anything.
  if (!opened->reachable()) return empty;
  int fd =
      ::openat(opened->parent(), opened->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    // A missing folder is not an error: there is nothing to measure or purge.
    if (err == ENOENT) return empty;
    // A link there is never followed (opening it fails with ELOOP or ENOTDIR).
    if (::fstatat(opened->parent(), opened->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return empty;
    }
    return CommandError::io_errno(err);
  }
  // body only borrows the descriptor, which is closed here after it returns, on success and on
  // error alike.
  Result<T> out = body(fd);
  ::close(fd);
  return out;
}

Result<uint64_t> purge_owned(const StoragePaths& paths, const std::vector<Profile>& profiles, const Uuid& id,
                             const std::string& data_dir) {
  // A missing folder or a link in its place frees 0 bytes.
  return on_own_data_folder(paths, profiles, id, data_dir, DataUse::Purge, uint64_t{0}, purge_cache_dirs_at);
}

}  // namespace

Result<OJson> profile_data_size(ProfileStore& store, const Uuid& id) {
  std::vector<Profile> profiles;
  std::string data_dir;
  {
    auto guard = store.lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    data_dir = found->data_dir;
    profiles = guard.profiles();
  }
  auto size = on_own_data_folder(store.paths(), profiles, id, data_dir, DataUse::Measure, DataSize{},
                                 measure_data_folder_at);
  if (!size) return size.error();
  return data_size_json(*size);
}

Result<OJson> purge_profile_cache(ProfileStore& store, HistoryLog& history, const Platform& platform,
                                  const Uuid& id) {
  Profile profile;
  std::vector<Profile> profiles;
  {
    auto guard = store.lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    profile = *found;
    profiles = guard.profiles();
  }
  // Refused rather than purging caches the running app may be using.
  if (RunningProfiles(platform).running(profile.data_dir, profile.app_kind)) {
    return CommandError::other(profile.name + " is running. Stop it first to purge its caches.");
  }
  auto freed = purge_owned(store.paths(), profiles, id, profile.data_dir);
  if (!freed) return freed.error();
  history.append(HistoryKind::CachePurged, profile.name, history_text::cache_freed(format_size(*freed)));
  OJson reply = OJson::object();
  reply["bytesFreed"] = *freed;
  reply["profileName"] = profile.name;
  return reply;
}

Result<OJson> purge_all_caches(ProfileStore& store, HistoryLog& history, const Platform& platform) {
  std::vector<Profile> profiles;
  {
    auto guard = store.lock();
    profiles = guard.profiles();
  }
  RunningProfiles running(platform);
  uint64_t total = 0;
  OJson purged = OJson::array();
  OJson skipped_running = OJson::array();
  OJson skipped = OJson::array();
  auto skip = [&](const Profile& p, std::string_view reason) {
    OJson item = OJson::object();
    item["id"] = p.id.to_string();
    item["name"] = p.name;
    item["reason"] = reason;
    skipped.push_back(std::move(item));
  };
  for (const Profile& p : profiles) {
    // A running profile is listed twice: by name in skippedRunning and with reason "running" in
    // skipped.
    if (running.running(p.data_dir, p.app_kind)) {
      skipped_running.push_back(p.name);
      skip(p, "running");
      continue;
    }
    auto freed = purge_owned(store.paths(), profiles, p.id, p.data_dir);
    if (!freed) {
      // The ownership rule refuses with Other; anything else is the file system's error.
      skip(p, freed.error().kind() == CommandError::Kind::Other ? "outside" : "failed");
      continue;
    }
    total += *freed;
    // purged names only profiles that freed bytes; the history entry counts those and the total,
    // and is written even when nothing was freed.
    if (*freed > 0) purged.push_back(p.name);
  }
  history.append(HistoryKind::CachePurged, std::nullopt,
                 history_text::caches_batch_purged(purged.size(), format_size(total)));
  OJson reply = OJson::object();
  reply["bytesFreed"] = total;
  reply["purged"] = std::move(purged);
  reply["skippedRunning"] = std::move(skipped_running);
  reply["skipped"] = std::move(skipped);
  return reply;
}

uint64_t auto_purge_after_stop(HistoryLog& history, ProfileStore& store, const Uuid& id,
                               const std::string& profile_name, const std::string& data_dir) {
  // The full pause even when a sleep is cut short.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  std::vector<Profile> profiles;
  {
    auto guard = store.lock();
    profiles = guard.profiles();
  }
  // Uses a fresh profile list for the ownership rule but the data_dir the caller passed.
  auto freed = purge_owned(store.paths(), profiles, id, data_dir);
  // A refusal, an error or nothing freed returns 0 and writes no history entry.
  if (!freed || *freed == 0) return 0;
  history.append(HistoryKind::CachePurged, profile_name,
                 history_text::cache_auto_purged(format_size(*freed)));
  return *freed;
}

}  // namespace lumenary
