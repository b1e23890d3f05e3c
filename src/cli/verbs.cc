/*
 * Runs the command-line verbs: run_verb takes argv[1] as the verb, requires it in both the docs
 * table and the dispatch map, scans the rest for --help, then parses the words against the verb's
 * documented flags into VerbArgs and calls the verb's function. Verb functions reach the program
 * through run_command, mostly via run_or_exit, resolve NAME words with resolve_profile against
 * list_profiles, and print either JSON or aligned, optionally coloured tables. Errors end a verb
 * by throwing VerbExit from fail_verb, reply_or_exit or resolve_profile; run_verb catches it and
 * returns its code. A nullopt result hands the arguments back to the caller.
 */
#include "verbs.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "app/shell_port.h"
#include "maintenance/cache_purge.h"
#include "profile_ref.h"
#include "run_command.h"
#include "verb_support.h"

namespace lumenary {

// ---- shared by the verbs ----

std::optional<std::string> VerbArgs::value(std::string_view flag) const {
  // Keys keep their dashes, as in "--kind"; the transparent std::less<> lets a string_view find
  // them without building a string. Returns a copy of the value, or nullopt when the option was
  // not given.
  auto it = values.find(flag);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// nullopt past the end is how optional words such as size's NAME or exec's NAME are detected.
std::optional<std::string> VerbArgs::positional(size_t i) const {
  if (i >= positionals.size()) return std::nullopt;
  return positionals[i];
}

namespace {

// Puts the separator between words only: {"a", "b"} with ", " gives "a, b", and no words give an
// empty string.
std::string joined(std::string_view separator, const auto& words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += separator;
    s += std::string(w);
  }
  return s;
}

// Kind ids in kAllKinds order, for the error messages that list the valid kinds.
std::vector<std::string_view> kind_words() {
  std::vector<std::string_view> out;
  for (AppKind k : kAllKinds) out.push_back(kind_id(k));
  return out;
}

}  // namespace

// No --kind means no filter (nullopt); a value that parse_kind rejects ends the verb with status 2
// and the list of kind ids, so callers only ever see a valid kind or none.
std::optional<AppKind> VerbArgs::kind() const {
  auto text = value("--kind");
  if (!text) return std::nullopt;
  auto k = parse_kind(*text);
  if (!k) fail_verb(kVerbUsage, "unknown kind `" + *text + "`: use one of " + joined(", ", kind_words()));
  return *k;
}

// Throws instead of exiting so that run_verb can flush standard output and return the code, with
// stack objects destroyed on the way.
void fail_verb(int code, const std::string& message) {
  std::cerr << "lumenary: " << message << "\n";
  throw VerbExit{code};
}

// Each call gives run_command its own NullShell as the events argument.
OJson run_or_exit(std::string_view name, const OJson& args) {
  NullShell events;
  return reply_or_exit(run_command(name, args, events));
}

// A start-up failure is printed without the "lumenary:" prefix and ends with 3. A command error
// shows its string value, or body() when the value is not a string, and ends with 1; a BridgeError
// ends with 2 and its message.
OJson reply_or_exit(const CommandRun& run) {
  if (run.startup_failure) {
    std::cerr << *run.startup_failure << "\n";
    throw VerbExit{kVerbStartup};
  }
  switch (run.reply.status) {
    case Reply::Status::Ok:
      return run.reply.value;
    case Reply::Status::CommandFailed:
      fail_verb(kVerbFailed,
                run.reply.value.is_string() ? run.reply.value.get<std::string>() : run.reply.body());
    case Reply::Status::BridgeError:
      fail_verb(kVerbUsage, run.reply.message);
  }
  // Reached only for a status the switch does not name; fail_verb never returns, so no case falls
  // through to here.
  fail_verb(kVerbFailed, "unexpected reply");
}

// Gives an empty string when object is not an object, the key is missing or the value is not a
// string, so callers cannot tell these apart from an empty value; last_launch_text reads that as
// never launched.
std::string text_of(const OJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

// One candidate line: the name, then the kind id and the profile id in parentheses.
std::string describe(const OJson& profile) {
  return text_of(profile, "name") + " (" + text_of(profile, "appKind") + ", " + text_of(profile, "id") + ")";
}

}  // namespace

// Fetches list_profiles afresh on each call and lets match_profiles pick the indices. Exactly one
// match returns that entry; in every other case it prints a message and the candidates and exits
// with 2.
OJson resolve_profile(std::string_view word, std::optional<AppKind> kind) {
  OJson profiles = run_or_exit("list_profiles", OJson::object());
  std::vector<size_t> found = match_profiles(profiles, word, kind);
  if (found.size() == 1) return profiles[found[0]];
  std::string message;
  std::vector<size_t> candidates = found;
  // With no match, the candidates are every profile of the requested kind, or all profiles, so the
  // user sees which names exist; the list's heading is added only when there is something to list.
  // With several matches, only those matches are listed.
  if (found.empty()) {
    message = "no profile fits `" + std::string(word) + "`" +
              (kind ? " among the " + std::string(kind_id(*kind)) + " profiles" : "");
    for (size_t i = 0; i < profiles.size(); ++i) {
      if (!kind || text_of(profiles[i], "appKind") == kind_id(*kind)) candidates.push_back(i);
    }
    if (!candidates.empty()) message += "; the profiles are:";
  } else {
    message = "`" + std::string(word) + "` fits " + std::to_string(found.size()) +
              " profiles; give more of the name, the id or --kind:";
  }
  std::cerr << "lumenary: " << message << "\n";
  for (size_t i : candidates) std::cerr << "  " << describe(profiles[i]) << "\n";
  throw VerbExit{kVerbUsage};
}

void print_json(const OJson& value) {
  std::string line = dump_compact(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

namespace {

// ---- output for people ----

bool colour_on() {
  // A set, non-empty NO_COLOR turns colour off, but an empty one does not. Otherwise colour is on
  // only when standard output is a terminal, so piped output carries no escape codes.
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

// SGR parameters for the profile colours, with orange in the 256-colour form; gray and any
// unrecognised name fall through to the last code.
std::string colour_code(std::string_view colour) {
  if (colour == "orange") return "38;5;208";
  if (colour == "blue") return "34";
  if (colour == "green") return "32";
  if (colour == "purple") return "35";
  return "90";
}

// Wraps the text in an escape sequence and a reset only when on is true; otherwise the text is
// unchanged.
std::string paint(bool on, const std::string& code, const std::string& text) {
  return on ? "\033[" + code + "m" + text + "\033[0m" : text;
}

// Counts UTF-8 code points, so non-ASCII names align by characters rather than bytes; text that is
// not valid UTF-8 falls back to its byte count.
size_t display_width(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text.size();
  return static_cast<size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// Rows of cells, aligned; `paints` colours a cell after its width is measured.
void print_table(const std::vector<std::vector<std::string>>& rows,
                 const std::function<std::string(size_t row, size_t column, const std::string&)>& paints) {
  // First pass: each column's width is its widest cell over all rows; rows may differ in length,
  // so widths grows to the longest row.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (size_t c = 0; c < rows[r].size(); ++c) {
      const std::string& cell = rows[r][c];
      line += paints(r, c, cell);
      // Padding uses the width of the unpainted cell plus two spaces, so escape codes added by
      // paints never shift the columns; a 9-wide column holding "Work" gets 9 - 4 + 2 = 7 spaces.
      // The last cell gets no padding, so lines have no trailing spaces.
      if (c + 1 < rows[r].size()) line += std::string(widths[c] - display_width(cell) + 2, ' ');
    }
    std::cout << line << "\n";
  }
}

std::string last_launch_text(const OJson& profile) {
  std::string at = text_of(profile, "lastLaunchedAt");
  if (at.empty()) return "never";
  // "2025-03-01T08:15:30Z" shown to the minute.
  if (at.size() >= 16 && at[10] == 'T') return at.substr(0, 10) + " " + at.substr(11, 5) + " UTC";
  return at;
}

// The {"id": ...} argument taken by stop, purge, reset-login, wrapper, size, launch and restart.
OJson id_args(const OJson& profile) {
  return OJson{{"id", text_of(profile, "id")}};
}

// Returns positional word i; if it is missing, exits with 2, naming what is missing and pointing
// at the verb's help. what is a phrase such as "a profile NAME".
std::string required(const VerbArgs& args, size_t i, std::string_view what) {
  auto word = args.positional(i);
  if (!word)
    fail_verb(kVerbUsage, "`" + std::string(args.verb->name) + "` needs " + std::string(what) +
                              "; see `lumenary help " + std::string(args.verb->name) + "`");
  return *word;
}

// The profile named by positional 0, narrowed by --kind; a missing word, a bad kind or an
// unresolved name each end the verb with 2.
OJson named_profile(const VerbArgs& args) {
  return resolve_profile(required(args, 0, "a profile NAME"), args.kind());
}

// ---- the verbs ----

int verb_list(const VerbArgs& args) {
  // --kind is read before any command runs, so a bad kind fails without fetching the profiles.
  auto kind = args.kind();
  OJson all = run_or_exit("list_profiles", OJson::object());
  OJson profiles = OJson::array();
  // list_profiles is called without arguments, and the filtering happens here by comparing appKind
  // with the kind id.
  for (const OJson& p : all) {
    if (!kind || text_of(p, "appKind") == kind_id(*kind)) profiles.push_back(p);
  }
  // --names is checked before --json, so it wins when both are given. With no profiles, --names
  // prints nothing and --json prints [], and the hint below appears only in the table form.
  if (args.has("--names")) {
    for (const OJson& p : profiles) std::cout << text_of(p, "name") << "\n";
    return 0;
  }
  if (args.has("--json")) {
    print_json(profiles);
    return 0;
  }
  if (profiles.empty()) {
    std::cout << "No profiles yet: `lumenary new KIND NAME` creates one.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "STATE", "LAST LAUNCH", "DATA FOLDER"}};
  for (const OJson& p : profiles) {
    bool running = p.value("isRunning", false);
    rows.push_back({text_of(p, "name"), text_of(p, "appKind"), running ? "running" : "stopped",
                    last_launch_text(p), text_of(p, "dataDir")});
  }
  bool on = colour_on();
  // Row 0 is the header, so data row r is profiles[r - 1]; the name column takes the profile's
  // colour and a running state is shown in green.
  print_table(rows, [&](size_t r, size_t c, const std::string& cell) {
    if (r == 0) return paint(on, "1", cell);
    const OJson& p = profiles[r - 1];
    if (c == 0) return paint(on, colour_code(text_of(p, "color")), cell);
    if (c == 2 && cell == "running") return paint(on, "32", cell);
    return cell;
  });
  return 0;
}

int verb_new(const VerbArgs& args) {
  // KIND is parsed here as a positional, not through --kind, with the same error listing the kind
  // ids.
  std::string kind_text = required(args, 0, "a KIND and a NAME");
  std::string name = required(args, 1, "a KIND and a NAME");
  auto kind = parse_kind(kind_text);
  if (!kind)
    fail_verb(kVerbUsage, "unknown kind `" + kind_text + "`: use one of " + joined(", ", kind_words()));
  // The default colour is orange's id. The check below lists the colours by walking the enum from
  // 0 to Gray, so it relies on the enum being contiguous from 0 with Gray last.
  std::string colour = args.value("--color").value_or(std::string(color_id(ProfileColor::Orange)));
  if (!parse_color(colour)) {
    std::vector<std::string_view> colours;
    for (int i = 0; i <= static_cast<int>(ProfileColor::Gray); ++i)
      colours.push_back(color_id(static_cast<ProfileColor>(i)));
    fail_verb(kVerbUsage, "unknown colour `" + colour + "`: use one of " + joined(", ", colours));
  }
  // create_profile takes its fields nested under "args", unlike the commands that take an id at
  // the top level.
  OJson inner = {{"appKind", kind_id(*kind)},
                 {"name", name},
                 {"color", colour},
                 {"importDefaultData", args.has("--import")}};
  OJson created = run_or_exit("create_profile", OJson{{"args", inner}});
  if (args.has("--json")) {
    print_json(created);
  } else {
    std::cout << "Created " << text_of(created, "name") << " (" << text_of(created, "appKind") << ") in "
              << text_of(created, "dataDir") << "\n";
  }
  return 0;
}

int verb_rename(const VerbArgs& args) {
  // NAME is resolved before NEW is checked, so a bad NAME is reported first; the old name comes
  // from the resolved profile and the new one from the reply.
  OJson profile = named_profile(args);
  std::string name = required(args, 1, "a NAME and the NEW name");
  OJson renamed = run_or_exit("rename_profile", OJson{{"id", text_of(profile, "id")}, {"name", name}});
  if (args.has("--json")) {
    print_json(renamed);
  } else {
    std::cout << "Renamed " << text_of(profile, "name") << " to " << text_of(renamed, "name") << "\n";
  }
  return 0;
}

int verb_color(const VerbArgs& args) {
  // The colour is checked before the profile is resolved, so a bad colour fails without running
  // list_profiles.
  std::string colour = required(args, 1, "a NAME and a colour");
  if (!parse_color(colour)) {
    std::vector<std::string_view> colours;
    for (int i = 0; i <= static_cast<int>(ProfileColor::Gray); ++i)
      colours.push_back(color_id(static_cast<ProfileColor>(i)));
    fail_verb(kVerbUsage, "unknown colour `" + colour + "`: use one of " + joined(", ", colours));
  }
  OJson profile = named_profile(args);
  OJson changed =
      run_or_exit("update_profile_color", OJson{{"id", text_of(profile, "id")}, {"color", colour}});
  if (args.has("--json")) {
    print_json(changed);
  } else {
    std::cout << text_of(changed, "name") << " is now " << text_of(changed, "color") << "\n";
  }
  return 0;
}

int verb_delete(const VerbArgs& args) {
  OJson profile = named_profile(args);
  bool wipe = args.has("--wipe");
  // Without --yes, a stdin that is not a terminal is refused with 2 instead of reading an answer
  // from a pipe.
  if (!args.has("--yes")) {
    if (::isatty(STDIN_FILENO) != 1)
      fail_verb(kVerbUsage, "not deleting " + text_of(profile, "name") +
                                " without confirmation: add --yes when not on a terminal");
    // The prompt goes to standard error, leaving standard output for the result or the JSON.
    std::cerr << "Delete " << describe(profile) << (wipe ? " and its data folder" : "") << "? [y/N] "
              << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    // Only these five exact spellings confirm. Any other answer, including empty input at end of
    // file, ends the verb with 1 and nothing is deleted.
    if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES" && answer != "Yes")
      fail_verb(kVerbFailed, "not deleted");
  }
  OJson deleted = run_or_exit("delete_profile", OJson{{"id", text_of(profile, "id")}, {"wipeData", wipe}});
  if (args.has("--json")) {
    print_json(deleted);
  } else {
    std::cout << "Deleted " << text_of(profile, "name") << (wipe ? " and its data folder" : "") << "\n";
  }
  return 0;
}

int start_verb(const VerbArgs& args, const char* command, const char* done) {
  OJson profile = named_profile(args);
  OJson call_args = id_args(profile);
  // workingDirectory is sent as null when --dir is absent.
  call_args["workingDirectory"] = args.value("--dir") ? OJson(*args.value("--dir")) : OJson(nullptr);
  OJson reply = run_or_exit(command, call_args);
  if (args.has("--json")) {
    print_json(reply);
  } else if (reply.value("alreadyRunning", false)) {
    std::cout << text_of(profile, "name") << " is already running\n";
  } else {
    std::cout << done << " " << text_of(profile, "name") << "\n";
  }
  return 0;
}

int verb_launch(const VerbArgs& args) {
  return start_verb(args, "launch_profile", "Launched");
}

int verb_restart(const VerbArgs& args) {
  return start_verb(args, "restart_profile", "Restarted");
}

int verb_stop(const VerbArgs& args) {
  OJson profile = named_profile(args);
  // The stop reply is the process count, printed as it is; only a count equal to 1 drops the
  // plural, so 1 gives "1 process" and 0 or 3 give "processes".
  OJson count = run_or_exit("stop_profile", id_args(profile));
  if (args.has("--json")) {
    print_json(count);
  } else {
    std::cout << "Stopped " << text_of(profile, "name") << " (" << dump_compact(count) << " process"
              << (count == OJson(1) ? "" : "es") << ")\n";
  }
  return 0;
}

int verb_size(const VerbArgs& args) {
  std::vector<OJson> profiles;
  // With NAME, only that profile is measured; without it, every profile that passes --kind is
  // measured.
  if (args.positional(0)) {
    profiles.push_back(named_profile(args));
  } else {
    auto kind = args.kind();
    for (const OJson& p : run_or_exit("list_profiles", OJson::object())) {
      if (!kind || text_of(p, "appKind") == kind_id(*kind)) profiles.push_back(p);
    }
  }
  OJson sizes = OJson::array();
  std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "SIZE", "CACHES"}};
  int status = 0;
  for (const OJson& p : profiles) {
    NullShell events;
    // run_command is called directly because run_or_exit would end the verb on the first command
    // error; a start-up failure still ends it with 3.
    CommandRun run = run_command("profile_data_size", id_args(p), events);
    if (run.startup_failure) fail_verb(kVerbStartup, *run.startup_failure);
    OJson entry = OJson{{"id", text_of(p, "id")}, {"name", text_of(p, "name")}};
    if (run.reply.status == Reply::Status::Ok) {
      // The reply's fields are copied in after id and name, so a reply field with one of those
      // keys replaces it.
      for (auto it = run.reply.value.begin(); it != run.reply.value.end(); ++it) entry[it.key()] = it.value();
      rows.push_back({text_of(p, "name"), text_of(p, "appKind"), text_of(run.reply.value, "totalDisplay"),
                      text_of(run.reply.value, "purgeableDisplay")});
    } else {
      // One folder that cannot be measured does not hide the others.
      std::string error = run.reply.status == Reply::Status::CommandFailed && run.reply.value.is_string()
                              ? run.reply.value.get<std::string>()
                              : run.reply.message;
      entry["error"] = error;
      rows.push_back({text_of(p, "name"), text_of(p, "appKind"), "-", error});
      // Any failed profile makes the verb exit with 1, but only after every row or entry has been
      // printed.
      status = kVerbFailed;
    }
    sizes.push_back(std::move(entry));
  }
  if (args.has("--json")) {
    // With NAME, the JSON is the single object; without it, the JSON is the array, which is []
    // when no profile matches.
    print_json(args.positional(0) ? sizes[0] : sizes);
  } else if (profiles.empty()) {
    std::cout << "No profiles.\n";
  } else {
    bool on = colour_on();
    print_table(rows, [&](size_t r, size_t, const std::string& cell) {
      return r == 0 ? paint(on, "1", cell) : cell;
    });
  }
  return status;
}

int verb_purge(const VerbArgs& args) {
  bool all = args.has("--all");
  // Exactly one of NAME and --all is required: both or neither give the same usage error.
  if (all == args.positional(0).has_value())
    fail_verb(kVerbUsage, "`purge` needs either a profile NAME or --all");
  if (all) {
    OJson reply = run_or_exit("purge_all_caches", OJson::object());
    if (args.has("--json")) {
      print_json(reply);
    } else {
      // bytesFreed, purged and skippedRunning default to 0 and to empty arrays when missing; the
      // skipped part is printed only when some profile was running.
      std::cout << "Freed " << format_size(reply.value("bytesFreed", uint64_t{0})) << " from "
                << reply.value("purged", OJson::array()).size() << " profile(s)";
      if (size_t skipped = reply.value("skippedRunning", OJson::array()).size(); skipped > 0)
        std::cout << "; skipped " << skipped << " running";
      std::cout << "\n";
    }
    return 0;
  }
  OJson profile = named_profile(args);
  OJson reply = run_or_exit("purge_profile_cache", id_args(profile));
  if (args.has("--json")) {
    print_json(reply);
  } else {
    std::cout << "Freed " << format_size(reply.value("bytesFreed", uint64_t{0})) << " from "
              << text_of(profile, "name") << "\n";
  }
  return 0;
}

int verb_reset_login(const VerbArgs& args) {
  OJson profile = named_profile(args);
  OJson reply = run_or_exit("reset_profile_login", id_args(profile));
  if (args.has("--json")) {
    print_json(reply);
  } else {
    std::cout << "Signed " << text_of(profile, "name") << " out; the old data is in "
              << text_of(reply, "backupPath") << "\n";
  }
  return 0;
}

int verb_wrapper(const VerbArgs& args) {
  OJson profile = named_profile(args);
  OJson path = run_or_exit("generate_wrapper", id_args(profile));
  if (args.has("--json")) {
    print_json(path);
  } else {
    // A string reply is the path and is printed bare; any other reply is shown as compact JSON.
    std::cout << (path.is_string() ? path.get<std::string>() : dump_compact(path)) << "\n";
  }
  return 0;
}

int verb_apps(const VerbArgs& args) {
  OJson apps = run_or_exit("list_installed_apps", OJson::object());
  if (args.has("--json")) {
    print_json(apps);
    return 0;
  }
  if (apps.empty()) {
    std::cout << "None of the official apps or tools was found.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"KIND", "VERSION", "PATH"}};
  for (const OJson& app : apps) {
    std::string version = text_of(app, "version");
    // An empty version is shown as - so the column stays filled.
    rows.push_back({text_of(app, "kind"), version.empty() ? "-" : version, text_of(app, "executablePath")});
  }
  bool on = colour_on();
  print_table(
      rows, [&](size_t r, size_t, const std::string& cell) { return r == 0 ? paint(on, "1", cell) : cell; });
  return 0;
}

int verb_help(const VerbArgs& args) {
  // With VERB, prints that verb's help or gives a usage error; without it, prints the same
  // overview as --help.
  if (auto name = args.positional(0)) {
    const VerbDoc* doc = find_verb_doc(*name);
    if (!doc) fail_verb(kVerbUsage, "no verb `" + *name + "`; see `lumenary help`");
    std::cout << verb_help_text(*doc);
    return 0;
  }
  std::cout << overview_text(LUMENARY_VERSION);
  return 0;
}

int verb_completion(const VerbArgs& args) {
  auto shell = args.positional(0);
  if (!shell) fail_verb(kVerbUsage, "`completion` needs a shell: bash, zsh or fish");
  auto script = completion_script(*shell);
  if (!script) fail_verb(kVerbUsage, "unknown shell `" + *shell + "`: use bash, zsh or fish");
  std::cout << *script;
  return 0;
}

using VerbFunction = int (*)(const VerbArgs&);

// Must stay in step with make_docs, because run_verb requires a verb in both. call and serve have
// no entry here because run_verb returns before the lookup for them.
const std::map<std::string_view, VerbFunction>& verb_functions() {
  static const std::map<std::string_view, VerbFunction> functions = {
      {"list", verb_list},
      {"new", verb_new},
      {"rename", verb_rename},
      {"color", verb_color},
      {"delete", verb_delete},
      {"launch", verb_launch},
      {"stop", verb_stop},
      {"restart", verb_restart},
      {"size", verb_size},
      {"purge", verb_purge},
      {"reset-login", verb_reset_login},
      {"wrapper", verb_wrapper},
      {"apps", verb_apps},
      {"export", verb_export},
      {"import", verb_import},
      {"backups", verb_backups},
      {"restore", verb_restore},
      {"storage", verb_storage},
      {"exec", verb_exec},
      {"shell", verb_shell},
      {"env", verb_env},
      {"current", verb_current},
      {"bind", verb_bind},
      {"help", verb_help},
      {"completion", verb_completion},
  };
  return functions;
}

// Exact match against the verb's own flags, so the only option spellings accepted are the ones
// listed in its FlagDocs.
const FlagDoc* find_flag(const VerbDoc& verb, std::string_view name) {
  for (const FlagDoc& flag : verb.flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

VerbArgs parse_verb_args(const VerbDoc& verb, const std::vector<std::string>& words) {
  VerbArgs args;
  args.verb = &verb;
  const std::string see = "; see `lumenary help " + std::string(verb.name) + "`";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Only exec accepts --; the words after it are kept unparsed as its command, even ones that
    // look like options.
    if (word == "--") {
      if (verb.name != "exec")
        fail_verb(kVerbUsage, "`" + std::string(verb.name) + "` takes nothing after --" + see);
      args.dash_dash = true;
      args.command.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // A word longer than one character that starts with - is an option; a lone - is kept as a
    // positional.
    if (word.size() > 1 && word[0] == '-') {
      std::string name = word;
      std::optional<std::string> inline_value;
      // --name=value is split at the first =, but only for words starting with --; a single-dash
      // word with = is looked up whole and so is an unknown option.
      if (auto eq = word.find('='); eq != std::string::npos && word.starts_with("--")) {
        name = word.substr(0, eq);
        inline_value = word.substr(eq + 1);
      }
      const FlagDoc* flag = find_flag(verb, name);
      if (!flag)
        fail_verb(kVerbUsage, "unknown option " + name + " for `" + std::string(verb.name) + "`" + see);
      // A switch given twice is stored once; a switch given =value is an error.
      if (flag->value.empty()) {
        if (inline_value) fail_verb(kVerbUsage, name + " takes no value" + see);
        args.switches.insert(name);
        continue;
      }
      // The next word is taken as the value even when it starts with -, so --dir -x sets the
      // folder to -x; a value option at the very end is an error.
      if (!inline_value) {
        if (i + 1 >= words.size()) fail_verb(kVerbUsage, name + " needs a value" + see);
        inline_value = words[++i];
      }
      // A value option given twice keeps its last value.
      args.values[name] = *inline_value;
      continue;
    }
    args.positionals.push_back(word);
  }
  // The excess is checked after the loop, so the error quotes the last word; a third positional
  // for new, which has two slots, names that third word.
  if (args.positionals.size() > verb.positionals.size())
    fail_verb(kVerbUsage, "too many arguments for `" + std::string(verb.name) + "`: `" +
                              args.positionals.back() + "`" + see);
  return args;
}

}  // namespace

std::optional<int> run_verb(int argc, char** argv) {
  // With no verb, or with call or serve, returns nullopt so the caller handles the arguments
  // itself.
  if (argc < 2) return std::nullopt;
  std::string_view first = argv[1];
  if (first == "call" || first == "serve") return std::nullopt;
  std::vector<std::string> words(argv + 2, argv + argc);
  try {
    if (first == "--version" || first == "-V") {
      std::cout << "lumenary " << LUMENARY_VERSION << "\n";
      return 0;
    }
    if (first == "--help" || first == "-h") {
      std::cout << overview_text(LUMENARY_VERSION);
      return 0;
    }
    const VerbDoc* doc = find_verb_doc(first);
    auto function = verb_functions().find(first);
    // A verb must be both documented and in verb_functions; otherwise the verb ends with 2.
    if (!doc || function == verb_functions().end())
      fail_verb(kVerbUsage, "unknown verb `" + std::string(first) + "`; see `lumenary help`");
    // Help of a verb; after "--" the words are the program's.
    for (const std::string& word : words) {
      // This scan runs before parse_verb_args, so --help shows the verb's help even next to words
      // that would fail parsing.
      if (word == "--") break;
      if (word == "--help" || word == "-h") {
        std::cout << verb_help_text(*doc);
        return 0;
      }
    }
    int status = function->second(parse_verb_args(*doc, words));
    // Standard output is flushed on both the normal and the VerbExit path before the status goes
    // back to the caller.
    std::cout.flush();
    return status;
  } catch (const VerbExit& exit) {
    // A VerbExit thrown at any depth lands here, and its code becomes the returned status.
    std::cout.flush();
    return exit.code;
  }
}

}  // namespace lumenary
