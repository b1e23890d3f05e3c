// The verbs over a profile's data as a whole: export, import, sign-in backups, disk use.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "app/shell_port.h"
#include "maintenance/cache_purge.h"
#include "run_command.h"
#include "verb_support.h"

namespace lumenary {

namespace {

namespace fs = std::filesystem;

// Redraws one line on standard error from the `progress` events when it is a terminal; silent
// elsewhere, so scripts see only the result. Events may come from the core's worker threads.
class ProgressLine : public ShellPort {
 public:
  // Whether to draw is decided once, at construction: only when standard error is a terminal.
  explicit ProgressLine(std::string label) : label_(std::move(label)), on_(::isatty(STDERR_FILENO) == 1) {}
  // Runs clear() again so the line also goes when the scope is left early. After an explicit
  // clear() this does nothing, because shown_ is false.
  ~ProgressLine() override { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Other events and non-object payloads are ignored. A missing field reads as 0.
  void emit(std::string_view event, const OJson& payload) override {
    if (!on_ || event != "progress" || !payload.is_object()) return;
    uint64_t bytes_done = payload.value("bytesDone", uint64_t{0});
    uint64_t bytes_total = payload.value("bytesTotal", uint64_t{0});
    uint64_t files_done = payload.value("filesDone", uint64_t{0});
    uint64_t files_total = payload.value("filesTotal", uint64_t{0});
    std::string line = label_ + ": " + format_size(bytes_done);
    // The total appears only when it exceeds what is done. A finished count, or an unknown total
    // of 0, prints just the done size.
    if (bytes_total > bytes_done) line += " of " + format_size(bytes_total);
    line += ", " + std::to_string(files_done);
    if (files_total > 0) line += " of " + std::to_string(files_total);
    // The noun follows the total: "1 of 1 item", "2 of 5 items".
    line += files_total == 1 ? " item" : " items";
    // The text is built outside the lock, and only the write is serialised. "\r\033[K" returns to
    // the line start and erases to its end, so each event overwrites the one before.
    std::lock_guard lock(mutex_);
    std::cerr << "\r\033[K" << line << std::flush;
    shown_ = true;
  }

  // Takes the line away before the result or an error is printed.
  void clear() {
    std::lock_guard lock(mutex_);
    // If nothing was drawn, nothing is erased. Output that is not a terminal, or a command that
    // sent no progress, leaves standard error untouched.
    if (!shown_) return;
    std::cerr << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  std::string label_;
  bool on_;
  std::mutex mutex_;
  bool shown_ = false;
};

// Runs a long command with its progress line, gone before anything else is printed.
OJson run_with_progress(const std::string& label, std::string_view name, const OJson& args) {
  ProgressLine line(label);
  CommandRun run = run_command(name, args, line);
  // Cleared here and not left to the destructor, so the line is gone before reply_or_exit prints
  // the reply or an error.
  line.clear();
  return reply_or_exit(run);
}

// `what` names every word the verb needs, so the usage message is the same whichever word is
// missing.
std::string word(const VerbArgs& args, size_t i, std::string_view what) {
  auto w = args.positional(i);
  if (!w)
    fail_verb(kVerbUsage, "`" + std::string(args.verb->name) + "` needs " + std::string(what) +
                              "; see `lumenary help " + std::string(args.verb->name) + "`");
  return *w;
}

// The core takes absolute paths only; the command line takes them as the shell gives them.
std::string absolute_path(const std::string& text) {
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(text), ec);
  if (ec) fail_verb(kVerbFailed, "cannot resolve " + text + ": " + ec.message());
  // lexically_normal removes "." and ".." as text, without looking at the disk. For example,
  // "./a/../b.tar" run from /home/u gives "/home/u/b.tar".
  return path.lexically_normal().string();
}

void print_warnings(const OJson& reply) {
  // A missing "warnings" key prints nothing, and entries that are not strings are skipped.
  for (const OJson& w : reply.value("warnings", OJson::array())) {
    if (w.is_string()) std::cerr << "lumenary: warning: " << w.get<std::string>() << "\n";
  }
}

void print_rows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length, so the width list grows to the longest row. Each column's width
    // is the widest cell in it over all rows.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Every cell but the last is padded to its column width plus two spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    // Drops the padding left before empty trailing cells, as in the backups row whose last cell is
    // "".
    line.erase(line.find_last_not_of(' ') + 1);
    std::cout << line << "\n";
  }
}

uint64_t bytes_of(const OJson& object, const char* key) {
  auto it = object.find(key);
  // A missing key, or a value that is not an unsigned number, counts as 0 bytes.
  return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

int verb_export(const VerbArgs& args) {
  std::string path = absolute_path(word(args, 1, "a profile NAME and a PATH"));
  OJson profile = resolve_profile(word(args, 0, "a profile NAME and a PATH"), args.kind());
  // --no-data sends includeData false. Otherwise it is true.
  OJson call_args = {{"id", text_of(profile, "id")}, {"path", path}, {"includeData", !args.has("--no-data")}};
  OJson reply = run_with_progress("Exporting " + text_of(profile, "name"), "export_profile", call_args);
  print_warnings(reply);
  if (args.has("--json")) {
    print_json(reply);
  } else {
    std::cout << "Exported " << text_of(profile, "name") << " to " << text_of(reply, "path") << " ("
              << format_size(bytes_of(reply, "archiveBytes")) << ")\n";
  }
  return 0;
}

int verb_import(const VerbArgs& args) {
  std::string path = absolute_path(word(args, 0, "an archive PATH"));
  // The core's own error for a missing file does not say which.
  std::error_code ec;
  // A failed check, with `ec` set, counts as no archive as well.
  if (!fs::exists(path, ec)) fail_verb(kVerbFailed, "no archive at " + path);
  OJson reply = run_with_progress("Importing", "import_profile_archive", OJson{{"path", path}});
  print_warnings(reply);
  if (args.has("--json")) {
    print_json(reply);
  } else {
    const OJson& created = reply.value("profile", OJson::object());
    std::cout << "Imported " << text_of(created, "name") << " (" << text_of(created, "appKind") << ") into "
              << text_of(created, "dataDir") << "\n";
  }
  return 0;
}

int verb_backups(const VerbArgs& args) {
  OJson profile = resolve_profile(word(args, 0, "a profile NAME"), args.kind());
  OJson list = run_or_exit("list_login_backups", OJson{{"id", text_of(profile, "id")}});
  if (args.has("--json")) {
    print_json(list);
    return 0;
  }
  // An empty reply prints a sentence instead of a header with no rows.
  if (list.empty()) {
    std::cout << text_of(profile, "name") << " has no sign-in backups.\n";
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "DATE", "SIZE"}};
  for (const OJson& b : list)
    rows.push_back({text_of(b, "name"), text_of(b, "date"), format_size(bytes_of(b, "size"))});
  print_rows(rows);
  return 0;
}

int verb_restore(const VerbArgs& args) {
  std::string backup = word(args, 1, "a profile NAME and a BACKUP");
  OJson profile = resolve_profile(word(args, 0, "a profile NAME and a BACKUP"), args.kind());
  OJson reply = run_or_exit("restore_login_backup", OJson{{"id", text_of(profile, "id")}, {"name", backup}});
  if (args.has("--json")) {
    print_json(reply);
  } else {
    std::cout << "Restored " << backup << " into " << text_of(profile, "name") << "\n";
  }
  return 0;
}

int verb_storage(const VerbArgs& args) {
  OJson report = run_with_progress("Measuring", "storage_report", OJson::object());
  if (args.has("--json")) {
    print_json(report);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"NAME", "KIND", "TOTAL", "PURGEABLE"}};
  for (const OJson& p : report.value("profiles", OJson::array()))
    rows.push_back({text_of(p, "name"), text_of(p, "kind"), format_size(bytes_of(p, "total")),
                    format_size(bytes_of(p, "purgeable"))});
  // Counts the backup entries listed in the report. Their size comes from "backupsTotal", not from
  // adding them up.
  size_t backups = report.value("backups", OJson::array()).size();
  rows.push_back({"Sign-in backups (" + std::to_string(backups) + ")", "",
                  format_size(bytes_of(report, "backupsTotal")), ""});
  rows.push_back(
      {"Total", "", format_size(bytes_of(report, "total")), format_size(bytes_of(report, "purgeableTotal"))});
  print_rows(rows);
  return 0;
}

}  // namespace lumenary
