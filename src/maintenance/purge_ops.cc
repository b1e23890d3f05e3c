#include "maintenance/purge_ops.h"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "maintenance/cache_purge.h"
#include "process/process_table.h"

namespace lumenary {
namespace {

Result<uint64_t> purge_owned(const StoragePaths& paths, const std::string& data_dir) {
  if (!owned_data_folder(paths, data_dir)) {
    return CommandError::other("refusing to purge a data folder outside " + path_text(paths.profiles_root) +
                               ": " + data_dir);
  }
  return purge_cache_dirs(data_dir);
}

}  // namespace

bool owned_data_folder(const StoragePaths& paths, const std::string& data_dir) {
  fs::path dir = fs::path(data_dir).lexically_normal();
  fs::path root = paths.profiles_root.lexically_normal();
  if (!dir.is_absolute() || !root.is_absolute()) return false;
  fs::path rel = dir.lexically_relative(root);
  if (rel.empty() || rel == "." || rel.native().empty()) return false;
  for (const fs::path& part : rel) {
    if (part == "..") return false;
  }
  return true;
}

Result<OJson> profile_data_size(ProfileStore& store, const Uuid& id) {
  std::string data_dir;
  {
    auto guard = store.lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    data_dir = found->data_dir;
  }
  auto size = measure_data_folder(data_dir);
  if (!size) return size.error();
  return data_size_json(*size);
}

Result<OJson> purge_profile_cache(ProfileStore& store, HistoryLog& history, const Platform& platform,
                                  const Uuid& id) {
  Profile profile;
  {
    auto guard = store.lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    profile = *found;
  }
  if (running_data_dirs(platform).count(profile.data_dir) > 0) {
    return CommandError::other(profile.name + " is running. Stop it first to purge its caches.");
  }
  auto freed = purge_owned(store.paths(), profile.data_dir);
  if (!freed) return freed.error();
  history.append(HistoryKind::CachePurged, profile.name, history_text::cache_freed(format_size(*freed)));
  OJson reply = OJson::object();
  reply["bytesFreed"] = *freed;
  reply["profileName"] = profile.name;
  return reply;
}

Result<OJson> purge_all_caches(ProfileStore& store, HistoryLog& history, const Platform& platform) {
  std::vector<std::pair<std::string, std::string>> targets;  // name, data folder
  {
    auto guard = store.lock();
    for (const Profile& p : guard.profiles()) targets.emplace_back(p.name, p.data_dir);
  }
  std::set<std::string> running = running_data_dirs(platform);
  uint64_t total = 0;
  OJson purged = OJson::array();
  OJson skipped = OJson::array();
  for (const auto& [name, data_dir] : targets) {
    if (running.count(data_dir) > 0) {
      skipped.push_back(name);
      continue;
    }
    auto freed = purge_owned(store.paths(), data_dir);
    if (!freed) {
      skipped.push_back(name);
      continue;
    }
    total += *freed;
    if (*freed > 0) purged.push_back(name);
  }
  history.append(HistoryKind::CachePurged, std::nullopt,
                 history_text::caches_batch_purged(purged.size(), format_size(total)));
  OJson reply = OJson::object();
  reply["bytesFreed"] = total;
  reply["purged"] = std::move(purged);
  reply["skippedRunning"] = std::move(skipped);
  return reply;
}

uint64_t auto_purge_after_stop(HistoryLog& history, const StoragePaths& paths,
                               const std::string& profile_name, const std::string& data_dir) {
  // The full pause even when a sleep is cut short.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
  auto freed = purge_owned(paths, data_dir);
  if (!freed || *freed == 0) return 0;
  history.append(HistoryKind::CachePurged, profile_name,
                 history_text::cache_auto_purged(format_size(*freed)));
  return *freed;
}

}  // namespace lumenary
