#include <algorithm>
#include <cerrno>
#include <mutex>

#include "profiles/profile_ops.h"

#include "core/fs.h"
#include "core/log.h"
#include "core/tree_walk.h"
#include "discovery/discovery.h"
#include "discovery/running_profiles.h"
#include "process/process_table.h"
#include "store/import_copy.h"
#include "store/launch_log.h"
#include "store/owned_data.h"
#include "wrapper/wrapper_bundle.h"

namespace lumenary {
namespace {

// Removes a wrapper bundle recorded for a profile, with its desktop entry. A failure (a
// record pointing outside the wrappers folder or at another profile's bundle included) is only
// logged.
void remove_recorded_wrapper(const AppCtx& ctx, const std::string& path, const Uuid& owner) {
  if (auto removed = remove_wrapper_bundle(ctx.paths(), path, owner); !removed) {
    log_line("could not remove wrapper " + path + ": " + removed.error().display());
  }
}

// Removes the data folder of a deleted profile below the folder that holds it, reached the way
// the check before the delete reached it: nothing is followed through a link.
Status wipe_data_folder(const StoragePaths& paths, const std::vector<Profile>& others,
                        const Profile& removed) {
  auto opened = open_own_data_folder(paths, others, removed.id, removed.data_dir, DataUse::Wipe);
  if (!opened) return opened.error();
  if (!opened->reachable()) return ok_status();
  RemoveOutcome outcome = remove_entry(opened->parent(), opened->name().c_str());
  if (outcome.removed || outcome.error == ENOENT) return ok_status();
  return CommandError::io_errno(outcome.error);
}

struct ListedProfiles {
  ProfileStore::Snapshot profiles;
  std::vector<bool> running;
};

// The committed list and each profile that has processes a stop would signal. A command of this
// process that holds the store for long (a stop in its grace period, an import) does not hold up
// this read: profiles.json is only ever replaced whole, so the file is then the last committed
// list, as it was before that command.
Result<ListedProfiles> listed_profiles(AppCtx& ctx) {
  ListedProfiles out;
  auto committed = ctx.store->committed();
  if (!committed) return committed.error();
  out.profiles = std::move(committed).value();
  RunningProfiles running(ctx.platform);
  for (const Profile& p : *out.profiles) out.running.push_back(running.running(p.data_dir, p.app_kind));
  return out;
}

OJson process_line_json(const ProcessEntry& entry) {
  OJson o = OJson::object();
  o["pid"] = entry.pid;
  o["command"] = command_without_environment(entry);
  return o;
}

}  // namespace

Result<OJson> app_metadata_json(AppCtx& ctx) {
  auto listed = listed_profiles(ctx);
  if (!listed) return listed.error();
  const StoragePaths& paths = ctx.paths();
  OJson o = OJson::object();
  o["version"] = LUMENARY_VERSION;
  o["platform"] = ctx.platform.name();
  o["appSupportRoot"] = path_text(paths.app_support_root);
  o["profilesConfig"] = path_text(paths.profiles_config);
  o["profilesRoot"] = path_text(paths.profiles_root);
  o["wrappersRoot"] = path_text(paths.wrappers_root);
  o["backupsRoot"] = path_text(paths.backups_root);
  o["profileCount"] = listed->profiles->size();
  o["runningCount"] = static_cast<size_t>(std::count(listed->running.begin(), listed->running.end(), true));
  return o;
}

namespace {

Result<OJson> create_profile_job(AppCtx& ctx, const CreateArgs& args) {
  auto guard = ctx.store->lock();
  auto name = sanitize_profile_name(args.name);
  if (!name) return name.error();
  if (guard.name_taken(args.kind, *name, std::nullopt)) return CommandError::duplicate_name(*name);
  const StoragePaths& paths = guard.paths();
  LUMENARY_TRY(create_private_dir_all(paths.profiles_root / std::string(kind_id(args.kind))));
  Uuid id = Uuid::new_v4();
  fs::path data_dir = paths.data_dir_for(args.kind, id.to_string());
  LUMENARY_TRY(create_private_dir_all(data_dir));
  if (args.import_default_data) {
    const fs::path& source = paths.default_data_dir(args.kind);
    std::error_code ec;
    if (fs::exists(source, ec)) LUMENARY_TRY(import_copy(source, data_dir));
  }
  Profile profile;
  profile.id = id;
  profile.app_kind = args.kind;
  profile.name = *name;
  profile.color = args.color;
  profile.data_dir = path_text(data_dir);
  profile.created_at = Timestamp::now();
  guard.profiles().push_back(profile);
  LUMENARY_TRY(guard.save());
  ctx.history.append(HistoryKind::Created, profile.name,
                     history_text::created(display_name(args.kind), args.import_default_data));
  return profile_to_json(profile);
}

}  // namespace

namespace {

OJson list_json(const ListedProfiles& listed) {
  OJson list = OJson::array();
  for (size_t i = 0; i < listed.profiles->size(); ++i) {
    list.push_back(profile_list_entry_json((*listed.profiles)[i], listed.running[i]));
  }
  return list;
}

// The list last rendered as text. At the bridge's rate the list is nearly always the same
// snapshot with the same running flags, and building and dumping it cost more than the rest of
// the request. The snapshot is held, so its address cannot come back for another list.
struct RenderedList {
  std::mutex mutex;
  ProfileStore::Snapshot profiles;
  std::vector<bool> running;
  std::string text;
};

RenderedList& rendered_list() {
  static RenderedList last;
  return last;
}

}  // namespace

Result<OJson> list_profiles(AppCtx& ctx) {
  auto listed = listed_profiles(ctx);
  if (!listed) return listed.error();
  return list_json(*listed);
}

Result<std::string> list_profiles_text(AppCtx& ctx) {
  auto listed = listed_profiles(ctx);
  if (!listed) return listed.error();
  RenderedList& last = rendered_list();
  {
    std::lock_guard guard(last.mutex);
    if (last.profiles == listed->profiles && last.running == listed->running) return last.text;
  }
  std::string text = dump_compact(list_json(*listed));
  std::lock_guard guard(last.mutex);
  last.profiles = std::move(listed->profiles);
  last.running = std::move(listed->running);
  last.text = text;
  return text;
}

Result<OJson> create_profile(AppCtx& ctx, const CreateArgs& args) {
  if (args.import_default_data) ctx.shell.emit("profile-import-busy", true);
  Result<OJson> made = run_job(ctx, "create_profile", [&ctx, args] { return create_profile_job(ctx, args); });
  // A job that delivered nothing ends here, without the closing event.
  if (!made && made.error().kind() == CommandError::Kind::JobFailed) return made;
  if (args.import_default_data) ctx.shell.emit("profile-import-busy", false);
  if (made) ctx.shell.refresh_tray_menu();
  return made;
}

Result<OJson> rename_profile(AppCtx& ctx, const Uuid& id, const std::string& raw_name) {
  OJson result;
  {
    auto guard = ctx.store->lock();
    Profile* profile = guard.find_profile(id);
    if (profile == nullptr) return CommandError::profile_not_found();
    auto name = sanitize_profile_name(raw_name);
    if (!name) return name.error();
    if (guard.name_taken(profile->app_kind, *name, id)) return CommandError::duplicate_name(*name);
    std::string old_name = profile->name;
    // The old bundle goes once the new name is saved, so a failed save leaves it recorded and whole.
    std::optional<std::string> wrapper = std::move(profile->generated_app_path);
    profile->generated_app_path.reset();
    profile->name = *name;
    result = profile_to_json(*profile);
    LUMENARY_TRY(guard.save());
    if (wrapper) remove_recorded_wrapper(ctx, *wrapper, id);
    ctx.history.append(HistoryKind::Renamed, *name, history_text::renamed(old_name));
  }
  ctx.shell.refresh_tray_menu();
  return result;
}

Result<OJson> update_profile_color(AppCtx& ctx, const Uuid& id, ProfileColor color) {
  auto guard = ctx.store->lock();
  Profile* profile = guard.find_profile(id);
  if (profile == nullptr) return CommandError::profile_not_found();
  profile->color = color;
  OJson result = profile_to_json(*profile);
  std::string name = profile->name;
  LUMENARY_TRY(guard.save());
  ctx.history.append(HistoryKind::ColorChanged, name, history_text::color_changed(color_label(color)));
  return result;
}

namespace {

// The kind's profiles first, in the given order (unknown, foreign and repeated ids ignored), then
// its unnamed ones in their order, then every other kind's.
std::vector<Profile> reordered(std::vector<Profile> list, AppKind kind, const std::vector<Uuid>& ordered) {
  std::vector<Profile> of_kind, others;
  for (Profile& p : list) (p.app_kind == kind ? of_kind : others).push_back(std::move(p));
  std::vector<Profile> next;
  std::vector<bool> placed(of_kind.size(), false);
  for (const Uuid& id : ordered) {
    for (size_t i = 0; i < of_kind.size(); ++i) {
      if (!placed[i] && of_kind[i].id == id) {
        placed[i] = true;
        next.push_back(of_kind[i]);
        break;
      }
    }
  }
  for (size_t i = 0; i < of_kind.size(); ++i) {
    if (!placed[i]) next.push_back(std::move(of_kind[i]));
  }
  for (Profile& p : others) next.push_back(std::move(p));
  return next;
}

}  // namespace

Result<OJson> reorder_profiles(AppCtx& ctx, AppKind kind, const std::vector<Uuid>& ordered) {
  {
    auto guard = ctx.store->lock();
    LUMENARY_TRY(guard.reload());
    guard.profiles() = reordered(std::move(guard.profiles()), kind, ordered);
    LUMENARY_TRY(guard.save());
  }
  ctx.shell.refresh_tray_menu();
  return OJson(nullptr);
}

// Checks come first, then the save, then the deletions: a refused wipe or a failed save leaves
// the profile listed and its files in place. A wipe that fails after the save is reported.
Result<OJson> delete_profile(AppCtx& ctx, const Uuid& id, bool wipe) {
  std::optional<CommandError> wipe_failure;
  {
    auto guard = ctx.store->lock();
    auto index = guard.find(id);
    if (!index) return CommandError::profile_not_found();
    std::vector<Profile>& list = guard.profiles();
    Profile removed = list[*index];
    if (wipe) LUMENARY_TRY(check_data_wipe(guard.paths(), list, removed));
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
    LUMENARY_TRY(guard.save());
    if (removed.generated_app_path) remove_recorded_wrapper(ctx, *removed.generated_app_path, removed.id);
    bool wiped = false;
    if (wipe) {
      Status gone = wipe_data_folder(guard.paths(), list, removed);
      if (gone) {
        wiped = true;
      } else {
        wipe_failure = CommandError::io("profile deleted, but its data folder " + removed.data_dir +
                                        " could not be wiped: " + gone.error().payload());
      }
    }
    ctx.history.append(HistoryKind::Deleted, removed.name, history_text::deleted(wiped));
  }
  ctx.shell.refresh_tray_menu();
  if (wipe_failure) return *wipe_failure;
  return OJson(nullptr);
}

Result<OJson> diagnostics(AppCtx& ctx) {
  auto metadata = app_metadata_json(ctx);
  if (!metadata) return metadata;
  OJson installed = OJson::array();
  OJson notes = OJson::array();
  for (AppKind kind : kAllKinds) {
    auto app = locate_installed_app(ctx.platform, kind);
    if (!app) continue;
    installed.push_back(installed_app_json(*app));
    if (is_snap(*app)) notes.push_back(snap_note(*app, path_text(ctx.paths().profiles_root)));
  }
  auto listed = listed_profiles(ctx);
  if (!listed) return listed.error();
  RunningProfiles table(ctx.platform);
  OJson running = OJson::array();
  for (const RunningInstance& instance : table.app_instances())
    running.push_back(running_instance_json(instance));
  OJson profiles = OJson::array();
  for (const Profile& p : *listed->profiles) {
    OJson others = OJson::array();
    for (const ProcessEntry& entry : table.others_using_folder(p.data_dir, p.app_kind))
      others.push_back(process_line_json(entry));
    OJson item = OJson::object();
    item["id"] = p.id.to_string();
    item["name"] = p.name;
    item["isRunning"] = table.running(p.data_dir, p.app_kind);
    item["alsoUsingFolder"] = std::move(others);
    profiles.push_back(std::move(item));
  }
  // The last lines each desktop launcher kept of its app's errors, for a start that failed.
  OJson logs = OJson::array();
  for (const Profile& profile : *listed->profiles) {
    std::vector<std::string> lines = last_log_lines(launch_log_file(ctx.paths(), profile.id));
    if (lines.empty()) continue;
    OJson entry = OJson::object();
    entry["id"] = profile.id.to_string();
    entry["name"] = profile.name;
    entry["lines"] = std::move(lines);
    logs.push_back(std::move(entry));
  }
  OJson o = OJson::object();
  o["metadata"] = std::move(*metadata);
  o["installedApps"] = std::move(installed);
  o["runningInstances"] = std::move(running);
  o["profiles"] = std::move(profiles);
  o["launchLogs"] = std::move(logs);
  o["notes"] = std::move(notes);
  return o;
}

}  // namespace lumenary
