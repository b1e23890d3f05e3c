/*
 * Registers the profile commands. Each bind lambda pulls its arguments out of the ArgReader and
 * captures them by value in a closure that later calls the matching profile operation with the
 * AppCtx. list_profiles also binds a rendered form that answers list_profiles_text. reveal_path
 * hands its background work to ctx.pool, and open_external passes the url to the platform.
 */
#include "commands/dispatcher.h"
#include "profiles/profile_ops.h"
#include "system_ui/desktop_open.h"

namespace lumenary {

namespace {

// Reads the nested "args" object with a second ArgReader named after create_profile, so field
// errors name that command. appKind, name and color are always read; importDefaultData is
// optional. For example, an object with only the first three gives import_default_data false.
CreateArgs read_create_args(const ArgReader& args) {
  const OJson& inner = args.raw("args");
  // A value that is not an object is reported against "args" with the name of the struct it should
  // have been.
  if (!inner.is_object()) args.fail("args", invalid_type_error(inner, "struct CreateProfileArgs"));
  ArgReader fields("create_profile", inner);
  CreateArgs out{fields.kind("appKind"), fields.string("name"), fields.color("color"), false};
  // Only a present key is read, so an absent one keeps the false set just above.
  if (inner.contains("importDefaultData")) out.import_default_data = fields.boolean("importDefaultData");
  return out;
}

}  // namespace

void register_profile_commands(CommandTable& table) {
  // Designated initialisers, because this entry also sets bind_rendered, the text form of the same
  // listing.
  table.add({.name = "list_profiles",
             .effect = CommandEffect::ReadOnly,
             .bind = [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) { return list_profiles(ctx); };
             },
             .bind_rendered = [](const ArgReader&) -> RenderedCommand {
               return [](AppCtx& ctx) { return list_profiles_text(ctx); };
             }});
  table.add({"create_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               CreateArgs args = read_create_args(reader);
               return [args](AppCtx& ctx) { return create_profile(ctx, args); };
             }});
  table.add({"rename_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               Uuid id = reader.uuid("id");
               std::string name = reader.string("name");
               return [id, name](AppCtx& ctx) { return rename_profile(ctx, id, name); };
             }});
  table.add(
      {"update_profile_color", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
         Uuid id = reader.uuid("id");
         ProfileColor color = reader.color("color");
         return [id, color](AppCtx& ctx) { return update_profile_color(ctx, id, color); };
       }});
  table.add({"reorder_profiles", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               AppKind kind = reader.kind("kind");
               // The whole ordered list is captured by value and passed on as given, with the kind
               // it reorders.
               std::vector<Uuid> ordered = reader.uuid_list("orderedIds");
               return [kind, ordered](AppCtx& ctx) { return reorder_profiles(ctx, kind, ordered); };
             }});
  table.add({"delete_profile", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               Uuid id = reader.uuid("id");
               // wipeData is required here, unlike importDefaultData on create.
               bool wipe = reader.boolean("wipeData");
               return [id, wipe](AppCtx& ctx) { return delete_profile(ctx, id, wipe); };
             }});
  table.add({"app_metadata", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) { return app_metadata_json(ctx); };
             }});
  table.add({"diagnostics", CommandEffect::ReadOnly,
             [](const ArgReader&) -> BoundCommand { return [](AppCtx& ctx) { return diagnostics(ctx); }; }});
  table.add({"reveal_path", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               std::string path = reader.string("path");
               return [path](AppCtx& ctx) -> Result<OJson> {
                 // reveal_path gets a function that queues each job it is handed on ctx.pool; an
                 // error it returns ends the command before the null reply.
                 LUMENARY_TRY(reveal_path(ctx.platform, path, [&ctx](std::function<void()> job) {
                   ctx.pool.spawn(std::move(job));
                 }));
                 return OJson(nullptr);
               };
             }});
  table.add({"open_external", CommandEffect::ChangesState, [](const ArgReader& reader) -> BoundCommand {
               std::string url = reader.string("url");
               return [url](AppCtx& ctx) -> Result<OJson> {
                 // An error from the platform is returned as the command's error; otherwise the
                 // reply is null.
                 LUMENARY_TRY(open_external(ctx.platform, url));
                 return OJson(nullptr);
               };
             }});
}

}  // namespace lumenary
