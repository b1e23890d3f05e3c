/*
 * Registers the maintenance commands: data size, cache purges and login reset, and through
 * register_data_commands also profile export and import, login backups, the storage report and
 * cancelling an operation. Most bodies hand their work to run_job under an operation name such as
 * "export", "import", "storage", "backups", "purge" or "data_size". restore_login_backup,
 * reset_profile_login and cancel_operation run directly in the command instead. The archive
 * commands first obtain an ArchivePort and fail as a command, not as a bridge error, when none is
 * available.
 */
#include "commands/dispatcher.h"
#include "maintenance/login_backups.h"
#include "maintenance/login_reset.h"
#include "maintenance/profile_archive.h"
#include "maintenance/progress.h"
#include "maintenance/purge_ops.h"
#include "maintenance/storage_report.h"

namespace lumenary {

namespace {

// A null port from make_archive_port becomes a command failure with its own message.
Result<std::shared_ptr<ArchivePort>> archive_port() {
  auto port = make_archive_port();
  if (!port) return CommandError::other("this program cannot read or write archives");
  return port;
}

// Absent or null gives nullopt, while present text that does not parse fails the whole bind with a
// bridge error reading "invalid UUID: " followed by the text.
std::optional<Uuid> optional_uuid(const ArgReader& args, std::string_view key) {
  auto text = args.optional_string(key);
  if (!text) return std::nullopt;
  auto id = Uuid::parse(*text);
  if (!id) args.fail(key, "invalid UUID: " + *text);
  return id;
}

void register_data_commands(CommandTable& table) {
  table.add({"export_profile", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               std::string path = args.string("path");
               bool include_data = args.boolean("includeData");
               return [id, path, include_data](AppCtx& ctx) -> Result<OJson> {
                 auto port = archive_port();
                 if (!port) return port.error();
                 // The job gets its own copy of the shared port, so the archive port stays alive
                 // for the job's whole run; ctx is captured by reference.
                 return run_job(ctx, "export", [&ctx, port = *port, id, path, include_data] {
                   return export_profile(ctx, *port, id, path, include_data);
                 });
               };
             }});
  table.add(
      {"import_profile_archive", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
         std::string path = args.string("path");
         return [path](AppCtx& ctx) -> Result<OJson> {
           auto port = archive_port();
           if (!port) return port.error();
           return run_job(ctx, "import",
                          [&ctx, port = *port, path] { return import_profile_archive(ctx, *port, path); });
         };
       }});
  table.add({"list_login_backups", CommandEffect::ReadOnly, [](const ArgReader& args) -> BoundCommand {
               // Both filters are optional and are read before the job, so a malformed id fails
               // before any work is queued.
               auto id = optional_uuid(args, "id");
               auto kind = args.optional_kind("kind");
               return [id, kind](AppCtx& ctx) {
                 return run_job(ctx, "backups",
                                [&ctx, id, kind] { return list_login_backups(ctx, id, kind); });
               };
             }});
  table.add({"restore_login_backup", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               std::string name = args.string("name");
               // Restoring runs in the command itself, not through run_job.
               return [id, name](AppCtx& ctx) { return restore_login_backup(ctx, id, name); };
             }});
  table.add({"delete_login_backup", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               // Unlike restore, delete takes an optional id and kind besides the required name.
               auto id = optional_uuid(args, "id");
               auto kind = args.optional_kind("kind");
               std::string name = args.string("name");
               return [id, kind, name](AppCtx& ctx) {
                 return run_job(ctx, "backups",
                                [&ctx, id, kind, name] { return delete_login_backup(ctx, id, kind, name); });
               };
             }});
  table.add({"storage_report", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) {
                 return run_job(ctx, "storage", [&ctx] { return storage_report(ctx); });
               };
             }});
  table.add({"cancel_operation", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               std::string op = args.string("op");
               // The op is checked at bind time, so an unknown one is a bridge error and nothing
               // is cancelled; the three names accepted are the job names export, import and
               // storage_report use.
               if (op != "export" && op != "import" && op != "storage")
                 args.fail("op",
                           "unknown operation `" + op + "`, expected one of `export`, `import`, `storage`");
               return [op](AppCtx&) -> Result<OJson> {
                 OJson reply = OJson::object();
                 // The reply wraps cancel_operations' result in an object under the key
                 // "cancelled".
                 reply["cancelled"] = cancel_operations(op);
                 return reply;
               };
             }});
}

}  // namespace

void register_maintenance_commands(CommandTable& table) {
  table.add({"profile_data_size", CommandEffect::ReadOnly, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 // profile_data_size is given only the store, while the purges below also receive
                 // history and the platform.
                 return run_job(ctx, "data_size", [&ctx, id] { return profile_data_size(*ctx.store, id); });
               };
             }});
  table.add({"purge_profile_cache", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 return run_job(ctx, "purge", [&ctx, id] {
                   return purge_profile_cache(*ctx.store, ctx.history, ctx.platform, id);
                 });
               };
             }});
  table.add({"purge_all_caches", CommandEffect::ChangesState, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) {
                 // This purge shares the "purge" job name with the per-profile purge above.
                 return run_job(ctx, "purge",
                                [&ctx] { return purge_all_caches(*ctx.store, ctx.history, ctx.platform); });
               };
             }});
  table.add({"reset_profile_login", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               Uuid id = args.uuid("id");
               return [id](AppCtx& ctx) {
                 // Login reset runs directly in the command, not as a job.
                 return reset_profile_login(*ctx.store, ctx.history, ctx.platform, id);
               };
             }});
  // The data commands are added after the four above, so they follow them in names() order.
  register_data_commands(table);
}

}  // namespace lumenary
