#include <algorithm>
#include <set>

#include "commands/dispatcher.h"
#include "core/log.h"
#include "discovery/discovery.h"
#include "launch/desktop_open.h"
#include "process/process_table.h"
#include "store/import_copy.h"
#include "wrapper/wrapper_bundle.h"

namespace lumenary {
namespace {

// Removes a wrapper bundle recorded for a profile, with its desktop entry. A failure (a
// record pointing outside the wrappers folder included) is only logged.
void remove_recorded_wrapper(const AppCtx& ctx, const std::string& path) {
  if (auto removed = remove_wrapper_bundle(ctx.paths(), path); !removed) {
    log_line("could not remove wrapper " + path + ": " + removed.error().display());
  }
}

struct ListedProfiles {
  std::vector<Profile> profiles;
  std::vector<bool> running;
};

// Reloads the list and marks each profile whose data folder string a running process names.
Result<ListedProfiles> listed_profiles(AppCtx& ctx) {
  auto guard = ctx.store->lock();
  LUMENARY_TRY(guard.reload());
  std::set<std::string> dirs = running_data_dirs(ctx.platform);
  ListedProfiles out;
  out.profiles = guard.profiles();
  for (const Profile& p : out.profiles) out.running.push_back(dirs.count(p.data_dir) > 0);
  return out;
}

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
  o["profileCount"] = listed->profiles.size();
  o["runningCount"] = static_cast<size_t>(std::count(listed->running.begin(), listed->running.end(), true));
  return o;
}

struct CreateArgs {
  AppKind kind;
  std::string name;
  ProfileColor color;
  bool import_default_data;
};

CreateArgs read_create_args(const ArgReader& args) {
  const OJson& inner = args.raw("args");
  if (!inner.is_object()) args.fail("args", invalid_type_error(inner, "struct CreateProfileArgs"));
  ArgReader fields("create_profile", inner);
  CreateArgs out{fields.kind("appKind"), fields.string("name"), fields.color("color"), false};
  if (inner.contains("importDefaultData")) out.import_default_data = fields.boolean("importDefaultData");
  return out;
}

Result<OJson> create_profile_job(AppCtx& ctx, const CreateArgs& args) {
  auto guard = ctx.store->lock();
  auto name = sanitize_profile_name(args.name);
  if (!name) return name.error();
  if (guard.name_taken(args.kind, *name, std::nullopt)) return CommandError::duplicate_name(*name);
  const StoragePaths& paths = guard.paths();
  LUMENARY_TRY(create_dir_all(paths.profiles_root / std::string(kind_id(args.kind))));
  Uuid id = Uuid::new_v4();
  fs::path data_dir = paths.data_dir_for(args.kind, id.to_string());
  LUMENARY_TRY(create_dir_all(data_dir));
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

void register_profile_commands(CommandTable& table) {
  table.add({"list_profiles", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 auto listed = listed_profiles(ctx);
                 if (!listed) return listed.error();
                 OJson list = OJson::array();
                 for (size_t i = 0; i < listed->profiles.size(); ++i) {
                   list.push_back(profile_list_entry_json(listed->profiles[i], listed->running[i]));
                 }
                 return list;
               };
             }});

  table.add({"create_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               CreateArgs args = read_create_args(reader);
               return [args](AppCtx& ctx) -> Result<OJson> {
                 if (args.import_default_data) ctx.shell.emit("profile-import-busy", true);
                 Result<OJson> made =
                     run_job(ctx, "create_profile", [&ctx, args] { return create_profile_job(ctx, args); });
                 // A job that delivered nothing ends here, without the closing event.
                 if (!made && made.error().kind() == CommandError::Kind::JobFailed) return made;
                 if (args.import_default_data) ctx.shell.emit("profile-import-busy", false);
                 if (made) ctx.shell.refresh_tray_menu();
                 return made;
               };
             }});

  table.add({"rename_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               Uuid id = reader.uuid("id");
               std::string raw_name = reader.string("name");
               return [id, raw_name](AppCtx& ctx) -> Result<OJson> {
                 OJson result;
                 {
                   auto guard = ctx.store->lock();
                   Profile* profile = guard.find_profile(id);
                   if (profile == nullptr) return CommandError::profile_not_found();
                   auto name = sanitize_profile_name(raw_name);
                   if (!name) return name.error();
                   if (guard.name_taken(profile->app_kind, *name, id))
                     return CommandError::duplicate_name(*name);
                   std::string old_name = profile->name;
                   if (profile->generated_app_path) {
                     std::string wrapper = *profile->generated_app_path;
                     profile->generated_app_path.reset();
                     remove_recorded_wrapper(ctx, wrapper);
                   }
                   profile->name = *name;
                   result = profile_to_json(*profile);
                   LUMENARY_TRY(guard.save());
                   ctx.history.append(HistoryKind::Renamed, *name, history_text::renamed(old_name));
                 }
                 ctx.shell.refresh_tray_menu();
                 return result;
               };
             }});

  table.add(
      {"update_profile_color", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
         Uuid id = reader.uuid("id");
         ProfileColor color = reader.color("color");
         return [id, color](AppCtx& ctx) -> Result<OJson> {
           auto guard = ctx.store->lock();
           Profile* profile = guard.find_profile(id);
           if (profile == nullptr) return CommandError::profile_not_found();
           profile->color = color;
           OJson result = profile_to_json(*profile);
           std::string name = profile->name;
           LUMENARY_TRY(guard.save());
           ctx.history.append(HistoryKind::ColorChanged, name,
                              history_text::color_changed(color_label(color)));
           return result;
         };
       }});

  table.add({"reorder_profiles", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               AppKind kind = reader.kind("kind");
               std::vector<Uuid> ordered = reader.uuid_list("orderedIds");
               return [kind, ordered](AppCtx& ctx) -> Result<OJson> {
                 {
                   auto guard = ctx.store->lock();
                   LUMENARY_TRY(guard.reload());
                   std::vector<Profile>& list = guard.profiles();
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
                   list = std::move(next);
                   LUMENARY_TRY(guard.save());
                 }
                 ctx.shell.refresh_tray_menu();
                 return OJson(nullptr);
               };
             }});

  table.add({"delete_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               Uuid id = reader.uuid("id");
               bool wipe = reader.boolean("wipeData");
               return [id, wipe](AppCtx& ctx) -> Result<OJson> {
                 {
                   auto guard = ctx.store->lock();
                   auto index = guard.find(id);
                   if (!index) return CommandError::profile_not_found();
                   std::vector<Profile>& list = guard.profiles();
                   Profile removed = list[*index];
                   list.erase(list.begin() + static_cast<std::ptrdiff_t>(*index));
                   if (wipe) (void)remove_all(removed.data_dir);
                   if (removed.generated_app_path) remove_recorded_wrapper(ctx, *removed.generated_app_path);
                   LUMENARY_TRY(guard.save());
                   ctx.history.append(HistoryKind::Deleted, removed.name, history_text::deleted(wipe));
                 }
                 ctx.shell.refresh_tray_menu();
                 return OJson(nullptr);
               };
             }});

  table.add({"app_metadata", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> { return app_metadata_json(ctx); };
             }});

  table.add({"diagnostics", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 auto metadata = app_metadata_json(ctx);
                 if (!metadata) return metadata;
                 OJson installed = OJson::array();
                 for (AppKind kind : kAllKinds) {
                   if (auto app = locate_installed_app(ctx.platform, kind))
                     installed.push_back(installed_app_json(*app));
                 }
                 OJson running = OJson::array();
                 for (const RunningInstance& instance : list_running_instances(ctx.platform)) {
                   running.push_back(running_instance_json(instance));
                 }
                 OJson o = OJson::object();
                 o["metadata"] = std::move(*metadata);
                 o["installedApps"] = std::move(installed);
                 o["runningInstances"] = std::move(running);
                 return o;
               };
             }});

  table.add({"reveal_path", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               std::string path = reader.string("path");
               return [path](AppCtx& ctx) -> Result<OJson> {
                 LUMENARY_TRY(reveal_path(ctx.platform, path, [&ctx](std::function<void()> job) {
                   ctx.pool.spawn(std::move(job));
                 }));
                 return OJson(nullptr);
               };
             }});

  table.add({"open_external", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               std::string url = reader.string("url");
               return [url](AppCtx& ctx) -> Result<OJson> {
                 LUMENARY_TRY(open_external(ctx.platform, url));
                 return OJson(nullptr);
               };
             }});
}

}  // namespace lumenary
