/*
 * Registers the commands that write wrapper bundles for profiles. Both operations hold the store
 * lock throughout, write with write_wrapper_bundle, record the bundle's path on the stored
 * profile, save and append to the history. generate_wrapper handles one id and answers the path.
 * regenerate_all_wrappers first reloads the store, then covers every profile or those of one kind,
 * and collects each failure instead of stopping.
 */
#include "commands/dispatcher.h"
#include "wrapper/wrapper_bundle.h"

namespace lumenary {
namespace {

Result<OJson> generate_wrapper(AppCtx& ctx, const Uuid& id) {
  auto g = ctx.store->lock();
  Profile* found = g.find_profile(id);
  if (!found) return CommandError::profile_not_found();
  // The writer works from a copy, so it never reads through a pointer into the store while it
  // runs.
  Profile copy = *found;
  auto bundle = write_wrapper_bundle(ctx.platform, ctx.paths(), copy, g.profiles());
  if (!bundle) return bundle.error();
  std::string path = path_text(*bundle);
  // The writer runs child processes; look the profile up again rather than trust the pointer.
  Profile* again = g.find_profile(id);
  if (!again) return CommandError::profile_not_found();
  again->generated_app_path = path;
  LUMENARY_TRY(g.save());
  ctx.history.append(HistoryKind::WrapperGenerated, copy.name, history_text::wrapper_at(path));
  return OJson(path);
}

Result<OJson> regenerate_all_wrappers(AppCtx& ctx, std::optional<AppKind> kind) {
  auto g = ctx.store->lock();
  // Rereads the store before choosing, so the selection reflects the files as they are now.
  LUMENARY_TRY(g.reload());
  // Copies, so the loop below does not walk the list whose entries it updates.
  std::vector<Profile> selected;
  for (const Profile& p : g.profiles()) {
    if (!kind || p.app_kind == *kind) selected.push_back(p);
  }
  OJson succeeded = OJson::array();
  OJson failed = OJson::array();
  for (const Profile& p : selected) {
    auto bundle = write_wrapper_bundle(ctx.platform, ctx.paths(), p, g.profiles());
    // A failed bundle becomes a "name: message" entry, and the loop moves on to the next profile.
    if (!bundle) {
      failed.push_back(p.name + ": " + bundle.error().display());
      continue;
    }
    // A profile no longer found keeps no path but is still counted as succeeded.
    if (Profile* stored = g.find_profile(p.id)) stored->generated_app_path = path_text(*bundle);
    // Saves after each profile, so earlier paths stay stored if a later save fails; a save error
    // ends the command with no history entry.
    LUMENARY_TRY(g.save());
    succeeded.push_back(p.name);
  }
  // Records only the count of successes: 3 written out of 4 gives 3.
  ctx.history.append(HistoryKind::WrapperGenerated, std::nullopt,
                     history_text::wrappers_regenerated(succeeded.size()));
  OJson reply = OJson::object();
  reply["succeeded"] = std::move(succeeded);
  reply["failed"] = std::move(failed);
  return reply;
}

}  // namespace

void register_wrapper_commands(CommandTable& table) {
  table.add({"generate_wrapper", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) { return generate_wrapper(ctx, id); };
             }});
  table.add(
      {"regenerate_all_wrappers", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
         std::optional<AppKind> kind = args.optional_kind("kind");
         return [kind](AppCtx& ctx) { return regenerate_all_wrappers(ctx, kind); };
       }});
}

}  // namespace lumenary
