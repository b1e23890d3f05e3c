/*
 * Answers whether profiles are running from one process snapshot, taken at construction or passed
 * in, so every query on the object sees the same table. The set of data folders named by any
 * process is built on the first folder query and then reused. The located app's identity is looked
 * up per kind on first need and cached. processes and others_using_folder check the folder set
 * first and return an empty table when no process names the folder, so the identity lookup is
 * never made for idle profiles.
 */
#include "discovery/running_profiles.h"

#include <algorithm>
#include <utility>

#include "discovery/discovery.h"

namespace lumenary {

RunningProfiles::RunningProfiles(const Platform& platform)
    : RunningProfiles(platform, process_snapshot(platform)) {}

RunningProfiles::RunningProfiles(const Platform& platform, ProcessSnapshot table)
    : platform_(platform), table_(std::move(table)) {}

const AppIdentity& RunningProfiles::identity(AppKind kind) {
  // The slot is filled at most once and lives in the member array, so the returned reference stays
  // valid for the object's life.
  std::optional<AppIdentity>& slot = identities_[static_cast<size_t>(kind)];
  if (!slot) slot = running_identity(platform_, kind);
  return *slot;
}

// Locating a desktop app reads its desktop entries; most profiles hold no process at all, and
// for those the lookup is skipped.
bool RunningProfiles::folder_held(std::string_view data_dir) {
  if (!held_) {
    held_.emplace();
    // Every process's data folder goes into the set exactly as extract_data_dir yields it.
    for (const ProcessEntry& entry : *table_) {
      if (auto dir = extract_data_dir(entry)) held_->insert(std::move(*dir));
    }
  }
  // A folder counts as held when any of its alias spellings appears in the set.
  const std::vector<std::string> aliases = data_dir_aliases(data_dir);
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const std::string& a) { return held_->contains(a); });
}

ProcessTable RunningProfiles::processes(std::string_view data_dir, AppKind kind) {
  if (!folder_held(data_dir)) return {};
  return find_profile_processes(*table_, data_dir, kind, identity(kind));
}

ProcessTable RunningProfiles::others_using_folder(std::string_view data_dir, AppKind kind) {
  if (!folder_held(data_dir)) return {};
  return find_other_folder_users(*table_, data_dir, kind, identity(kind));
}

std::vector<RunningInstance> RunningProfiles::app_instances() {
  std::vector<RunningInstance> out;
  for (const ProcessEntry& entry : *table_) {
    auto dir = extract_data_dir(entry);
    if (!dir) continue;
    const bool of_an_app = std::any_of(kAllKinds.begin(), kAllKinds.end(), [&](AppKind kind) {
      // An empty identity matches on the process alone; desktop kinds also try the located app's
      // identity, which triggers that kind's lookup.
      return is_app_process(entry, kind, {}) ||
             (kind_flavor(kind) == AppFlavor::Desktop && is_app_process(entry, kind, identity(kind)));
    });
    if (of_an_app) out.push_back({entry.pid, std::move(*dir)});
  }
  return out;
}

}  // namespace lumenary
