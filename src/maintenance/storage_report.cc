#include "maintenance/storage_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  Fd fd(::openat(opened->parent(), opened->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return {};
  auto size = measure_data_folder_at(fd.get());
  return size ? *size : DataSize{};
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
  ArchiveProgress progress{0, 0, 0, profiles.size() + backups.size()};
  // Each folder's walk already keeps both cores busy.
  auto step = [&](uint64_t bytes) {
    progress.bytes_done += bytes;
    progress.bytes_total = progress.bytes_done;
    ++progress.files_done;
    return scope.report(progress);
  };
  const CommandError cancelled = CommandError::other(std::string(kArchiveCancelled));
  if (!scope.report(progress, true)) return cancelled;
  uint64_t profiles_total = 0, purgeable_total = 0, backups_total = 0;
  OJson profile_list = OJson::array();
  for (const Profile& p : profiles) {
    DataSize size = measure_own(ctx.paths(), profiles, p);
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
    if (!step(size.total)) return cancelled;
  }
  std::vector<std::pair<uint64_t, OJson>> sized;
  for (const BackupEntry& b : backups) {
    auto size = measure_entry(AT_FDCWD, b.path.c_str());
    uint64_t bytes = size ? *size : 0;
    backups_total += bytes;
    bool orphan = std::none_of(profiles.begin(), profiles.end(),
                               [&](const Profile& p) { return p.id.to_string() == b.profile_id; });
    OJson o = OJson::object();
    o["name"] = b.name;
    o["kind"] = std::string(kind_id(b.kind));
    o["profileId"] = b.profile_id;
    std::optional<std::string> name = b.profile_name;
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
    if (!step(bytes)) return cancelled;
  }
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  OJson backup_list = OJson::array();
  for (auto& [bytes, o] : sized) backup_list.push_back(std::move(o));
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
