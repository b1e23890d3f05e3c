/*
 * Builds the storage report: it copies the profile list under the store lock, gathers the backups
 * of every app kind and the set of data folders in use by running processes. It then measures
 * every profile folder and backup side by side, sending a progress event as each finishes. A
 * cancel at the first report or during measuring returns the cancelled error. The results become
 * per-profile rows in list order and backup rows sorted largest first, each backup tied to the
 * current profile's name when one exists.
 */
#include "maintenance/storage_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/tree_walk.h"
#include "maintenance/cache_purge.h"
#include "maintenance/login_backups.h"
#include "maintenance/progress.h"
#include "process/process_table.h"
#include "store/owned_data.h"

namespace lumenary {

namespace {

// The profile's data folder measured through its own folder only; a refused, missing or linked
// folder counts 0.
DataSize measure_own(const StoragePaths& paths, const std::vector<Profile>& profiles, const Profile& p) {
  auto opened = open_own_data_folder(paths, profiles, p.id, p.data_dir, DataUse::Measure);
  if (!opened || !opened->reachable()) return {};
  // O_NOFOLLOW makes this open fail when the folder itself is a symbolic link, so a linked folder
  // measures 0 instead of its target.
  Fd fd(::openat(opened->parent(), opened->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  auto size = measure_data_folder_at(fd.get());
  return size ? *size : DataSize{};
}

// Runs `measure(i)` for every i below `n` on as many threads as there are cores, handing each
// finished index to `done` on the calling thread, in the order they finish; `done` returning
// false stops the work. A single folder's walk rarely keeps two cores busy when its folders are
// small, so whole folders are measured side by side.
template <typename Measure, typename Done>
bool measure_side_by_side(size_t n, Measure measure, Done done) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> finished;
  auto worker = [&] {
    // The atomic counter hands each index to exactly one worker; once `stop` is set a worker takes
    // no new index but finishes the one it is measuring.
    for (size_t i = next++; i < n && !stop.load(); i = next++) {
      measure(i);
      std::lock_guard<std::mutex> lock(mu);
      finished.push_back(i);
      cv.notify_one();
    }
  };
  // hardware_concurrency may report 0, hence the floor of 1; the cap avoids idle threads, e.g. 8
  // cores and 3 items start 3 threads, and 0 items start none and return true.
  const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), n);
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  bool completed = true;
  for (size_t handled = 0; handled < n; ++handled) {
    size_t i = 0;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Each handled index was pushed once by a worker, so this wait ends n times unless the loop
      // breaks first.
      cv.wait(lock, [&] { return !finished.empty(); });
      i = finished.front();
      finished.pop_front();
    }
    if (!done(i)) {
      stop = true;
      completed = false;
      break;
    }
  }
  // Joining before returning is required because the workers use this frame's locals; after a stop
  // it waits for the measures already running.
  for (std::thread& t : pool) t.join();
  return completed;
}

}  // namespace

Result<OJson> storage_report(AppCtx& ctx) {
  std::vector<Profile> profiles;
  {
    auto guard = ctx.store->lock();
    profiles = guard.profiles();
  }
  std::vector<BackupEntry> backups;
  for (AppKind kind : kAllKinds) {
    for (BackupEntry& b : list_kind_backups(ctx.paths(), kind)) backups.push_back(std::move(b));
  }
  const std::set<std::string> running = running_data_dirs(ctx.platform);
  OperationScope scope(ctx.shell, "storage", std::nullopt);
  // The last field is the number of items to measure, profiles plus backups, known before any walk
  // starts.
  ArchiveProgress progress{0, 0, 0, profiles.size() + backups.size()};
  auto step = [&](uint64_t bytes) {
    progress.bytes_done += bytes;
    // The final size is not known until all are measured, so the total grows with the bytes done
    // and always equals it.
    progress.bytes_total = progress.bytes_done;
    ++progress.files_done;
    return scope.report(progress);
  };
  const CommandError cancelled = CommandError::other(std::string(kArchiveCancelled));
  // Reports before measuring so a cancel already pending ends the command without starting a walk.
  if (!scope.report(progress, true)) return cancelled;
  // Profiles first, then backups.
  std::vector<DataSize> sizes(profiles.size() + backups.size());
  const bool measured = measure_side_by_side(
      sizes.size(),
      [&](size_t i) {
        if (i < profiles.size()) {
          sizes[i] = measure_own(ctx.paths(), profiles, profiles[i]);
        } else {
          auto size = measure_entry(AT_FDCWD, backups[i - profiles.size()].path.c_str());
          // A backup that cannot be queried or listed counts 0 rather than failing the report.
          sizes[i].total = size ? *size : 0;
        }
      },
      [&](size_t i) { return step(sizes[i].total); });
  if (!measured) return cancelled;
  uint64_t profiles_total = 0, purgeable_total = 0, backups_total = 0;
  OJson profile_list = OJson::array();
  for (size_t i = 0; i < profiles.size(); ++i) {
    const Profile& p = profiles[i];
    const DataSize& size = sizes[i];
    profiles_total += size.total;
    purgeable_total += size.purgeable;
    OJson o = OJson::object();
    o["id"] = p.id.to_string();
    o["name"] = p.name;
    o["kind"] = std::string(kind_id(p.app_kind));
    o["color"] = std::string(color_id(p.color));
    o["running"] = running.count(p.data_dir) > 0;
    o["total"] = size.total;
    o["purgeable"] = size.purgeable;
    profile_list.push_back(std::move(o));
  }
  std::vector<std::pair<uint64_t, OJson>> sized;
  for (size_t i = 0; i < backups.size(); ++i) {
    const BackupEntry& b = backups[i];
    const uint64_t bytes = sizes[profiles.size() + i].total;
    backups_total += bytes;
    // A backup is an orphan when no current profile's id, as text, equals its profile id.
    bool orphan = std::none_of(profiles.begin(), profiles.end(),
                               [&](const Profile& p) { return p.id.to_string() == b.profile_id; });
    OJson o = OJson::object();
    o["name"] = b.name;
    o["kind"] = std::string(kind_id(b.kind));
    o["profileId"] = b.profile_id;
    std::optional<std::string> name = b.profile_name;
    // The name stored with the backup is kept for orphans; otherwise the profile's current name
    // replaces it.
    if (!orphan) {
      for (const Profile& p : profiles) {
        if (p.id.to_string() == b.profile_id) name = p.name;
      }
    }
    o["profileName"] = name ? OJson(*name) : OJson(nullptr);
    o["orphan"] = orphan;
    o["date"] = b.date;
    o["size"] = bytes;
    o["path"] = path_text(b.path);
    sized.emplace_back(bytes, std::move(o));
  }
  // Descending by bytes; stable, so equal sizes keep the kind-by-kind listing order.
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  OJson backup_list = OJson::array();
  for (auto& [bytes, o] : sized) backup_list.push_back(std::move(o));
  // The closing report's result is ignored: a cancel arriving now no longer stops the reply.
  scope.report(progress, true);
  OJson reply = OJson::object();
  reply["profiles"] = std::move(profile_list);
  reply["backups"] = std::move(backup_list);
  reply["profilesTotal"] = profiles_total;
  reply["purgeableTotal"] = purgeable_total;
  reply["backupsTotal"] = backups_total;
  reply["total"] = profiles_total + backups_total;
  return reply;
}

}  // namespace lumenary
