/*
 * Registers the settings and history commands on the command table. Each bind lambda reads its
 * arguments, then returns a closure that runs later against the AppCtx. The read-only entries only
 * look at ctx.prefs, the preferences file or ctx.history. update_preferences replaces the stored
 * settings and tells the shell only when the shortcut switch has flipped.
 */
#include "commands/dispatcher.h"

namespace lumenary {

void register_preference_commands(CommandTable& table) {
  table.add({"get_preferences", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> { return preferences_to_json(ctx.prefs.snapshot()); };
             }});
  // Whether the settings were ever written: the page takes the browser's language until then,
  // since get_preferences answers the defaults either way.
  table.add({"preferences_stored", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 std::error_code ec;
                 // The error_code overload keeps a failing check from throwing; any such error
                 // makes the answer false.
                 bool stored = fs::is_regular_file(ctx.paths().preferences_file, ec);
                 OJson out = OJson::object();
                 out["stored"] = stored && !ec;
                 return out;
               };
             }});
  table.add({"update_preferences", CommandEffect::ChangesState, [](const ArgReader& args) -> BoundCommand {
               // An invalid object is the bridge's error, raised before anything changes.
               auto parsed = preferences_from_json(args.raw("preferences"));
               // Reports the parse error's payload against the "preferences" argument; the closure
               // below is only built from a parsed value.
               if (!parsed) args.fail("preferences", parsed.error().payload());
               return [next = *parsed](AppCtx& ctx) -> Result<OJson> {
                 // Read before the replace so a change can be seen: the shell is only called when
                 // the flag flips, e.g. false to true, not on every save.
                 bool shortcuts_before = ctx.prefs.snapshot().global_shortcuts_enabled;
                 auto stored = ctx.prefs.replace(next);
                 // A failed store returns its error and leaves the shell untouched.
                 if (!stored) return stored.error();
                 if (stored->global_shortcuts_enabled != shortcuts_before) {
                   // Best effort: the settings are stored whatever the shell makes of them.
                   try {
                     ctx.shell.apply_global_shortcuts(stored->global_shortcuts_enabled);
                   } catch (...) {
                   }
                 }
                 // Answers the settings replace returned, which is what was stored, not the
                 // request's own copy.
                 return preferences_to_json(*stored);
               };
             }});
  table.add({"list_history", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 OJson out = OJson::array();
                 // One JSON element per entry, in the order history.list gives them.
                 for (const auto& entry : ctx.history.list()) out.push_back(history_entry_json(entry));
                 return out;
               };
             }});
  table.add({"clear_history", CommandEffect::ChangesState, [](const ArgReader&) -> BoundCommand {
               return [](AppCtx& ctx) -> Result<OJson> {
                 ctx.history.clear();
                 // A null reply: success carries no value.
                 return OJson(nullptr);
               };
             }});
}

}  // namespace lumenary
