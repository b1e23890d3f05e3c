/*
 * Finds a Linux desktop app and describes how to recognise its processes. find_desktop_entry_app
 * walks the applications folders of the XDG data folders and parses each .desktop file with GIO.
 * It takes the first visible, non-terminal entry whose id or Name matches the kind and whose
 * program resolves, and read_exec_line then unpacks env and flatpak run wrappers.
 * find_appimage_app picks the newest executable AppImage from three home folders by the version in
 * its file name. app_identity turns the chosen app into program paths, AppImage mount markers or
 * an install folder, skipping folders that unrelated programs share.
 */
#include "discovery/linux_apps.h"

#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "core/text.h"

namespace lumenary {

namespace fs = std::filesystem;

namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

struct GUnref {
  void operator()(GDesktopAppInfo* p) const { g_object_unref(p); }
};
using AppInfoPtr = std::unique_ptr<GDesktopAppInfo, GUnref>;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Only ASCII letters change; bytes of multi-byte UTF-8 pass through unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // The suffix must be given in lowercase: "x.AppImage" ends with ".appimage", but a suffix
  // ".AppImage" would never match.
  return text.size() >= suffix.size() && lower_ascii(text.substr(text.size() - suffix.size())) == suffix;
}

// The app's own name ("Claude", "Codex"), as its desktop entry and AppImage carry it, then its
// display name when that differs.
std::vector<std::string_view> entry_names(AppKind kind) {
  std::vector<std::string_view> names{default_executable(kind)};
  if (display_name(kind) != default_executable(kind)) names.push_back(display_name(kind));
  return names;
}

// An entry carrying either key is never taken for the app itself.
bool has_own_marker(GDesktopAppInfo* info) {
  return g_desktop_app_info_has_key(info, "X-Lumenary-Profile-Id") ||
         g_desktop_app_info_has_key(info, "X-Lumenary-Profile");
}

std::optional<std::string> entry_string(GDesktopAppInfo* info, const char* key) {
  GCharPtr value(g_desktop_app_info_get_string(info, key));
  // A missing key and an empty value both read as absent.
  if (!value || *value == '\0') return std::nullopt;
  return lossy_utf8(value.get());
}

struct EntryFile {
  std::string id;
  fs::path path;
};

// Every .desktop file below `apps`, with its desktop-file id (sub-folders joined with "-"),
// in a fixed order.
std::vector<EntryFile> entry_files(const fs::path& apps) {
  std::vector<EntryFile> files;
  std::error_code ec;
  // Unreadable sub-folders are skipped; a missing applications folder or any later iteration error
  // ends the walk with what was gathered so far.
  fs::recursive_directory_iterator it(apps, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".desktop") continue;
    std::error_code type_ec;
    // Links are followed, so a link to a regular .desktop file counts and a folder named *.desktop
    // does not.
    if (!fs::is_regular_file(p, type_ec)) continue;
    // apps/kde/foo.desktop gets the id "kde-foo.desktop".
    std::string id = p.lexically_relative(apps).generic_string();
    std::replace(id.begin(), id.end(), '/', '-');
    files.push_back({std::move(id), p});
  }
  // Sorting by id makes the pick independent of the order in which the file system lists files.
  std::sort(files.begin(), files.end(), [](const EntryFile& a, const EntryFile& b) { return a.id < b.id; });
  return files;
}

// A word of an Exec line that the launcher fills in (%f, %U, …) or flatpak's file-forwarding marks.
bool is_field_code(std::string_view word) {
  // "%U" and "%f" match, while "%%" (a literal percent) and longer words such as "%U2" do not.
  return (word.size() == 2 && word[0] == '%' && word[1] != '%') || word == "@@" || word == "@@u" ||
         word == "@@f";
}

// Fills in how the entry's Exec line starts the program when it goes through env or flatpak
// run; false when the line names a program that is not there.
bool read_exec_line(const char* line, InstalledApp& app) {
  gint argc = 0;
  gchar** raw = nullptr;
  // An Exec line GLib cannot parse leaves the app as check_entry built it and keeps the entry.
  if (!g_shell_parse_argv(line, &argc, &raw, nullptr)) return true;
  std::vector<std::string> words;
  for (gint i = 0; i < argc; ++i) {
    if (!is_field_code(raw[i])) words.emplace_back(lossy_utf8(raw[i]));
  }
  g_strfreev(raw);
  if (words.empty()) return true;
  // Only the file name is compared, so "/usr/bin/env" counts as env.
  const std::string head = fs::path(words[0]).filename().native();
  size_t at = 1;
  if (head == "env") {
    std::vector<std::string> assignments;
    // For "env FOO=1 BAR=2 prog --x %U" this collects FOO=1 and BAR=2, then resolves prog on PATH
    // and keeps --x as the entry's argument.
    while (at < words.size() && words[at].find('=') != std::string::npos && words[at][0] != '-') {
      assignments.push_back(words[at++]);
    }
    // env's own options are not followed; such a line is started as it stands.
    if (at >= words.size() || words[at][0] == '-') return true;
    // With an env option or no program, the return above keeps the executable_path check_entry
    // resolved, which is env itself; here a program missing from PATH rejects the whole entry.
    GCharPtr program(g_find_program_in_path(words[at].c_str()));
    if (!program) return false;
    app.executable_path = lossy_utf8(program.get());
    app.exec_env = std::move(assignments);
    app.exec_args.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
    return true;
  }
  // "flatpak run --branch=stable com.example.App --new @@u %U @@" gives the option
  // --branch=stable, the id com.example.App and the argument --new; executable_path stays flatpak.
  if (head == "flatpak" && words.size() > 2 && words[1] == "run") {
    at = 2;
    std::vector<std::string> options;
    while (at < words.size() && words[at].starts_with("-")) options.push_back(words[at++]);
    // Options with no app id after them leave the app unchanged.
    if (at >= words.size()) return true;
    app.flatpak_id = words[at];
    app.flatpak_options = std::move(options);
    app.exec_args.assign(words.begin() + static_cast<std::ptrdiff_t>(at) + 1, words.end());
  }
  return true;
}

std::optional<InstalledApp> check_entry(AppKind kind, const EntryFile& file) {
  // GLib refuses entries that are not applications or whose TryExec or Exec program is missing.
  AppInfoPtr info(g_desktop_app_info_new_from_filename(file.path.c_str()));
  if (!info) return std::nullopt;
  if (has_own_marker(info.get())) return std::nullopt;
  if (g_desktop_app_info_get_nodisplay(info.get()) || g_desktop_app_info_get_is_hidden(info.get()))
    return std::nullopt;
  // A terminal program is a command-line tool, not the desktop app.
  if (g_desktop_app_info_get_boolean(info.get(), "Terminal")) return std::nullopt;

  // The entry is taken when its desktop-file id is one of the kind's known ids or its Name equals
  // the app's own name or display name; either alone is enough.
  const auto& ids = known_desktop_ids(kind);
  bool known_id = std::find(ids.begin(), ids.end(), file.id) != ids.end();
  auto name = entry_string(info.get(), "Name");
  auto names = entry_names(kind);
  bool named = name && std::find(names.begin(), names.end(), *name) != names.end();
  if (!known_id && !named) return std::nullopt;

  // The Exec program must be found on PATH or be an executable path; otherwise the entry is
  // rejected.
  const char* program = g_app_info_get_executable(G_APP_INFO(info.get()));
  if (program == nullptr || *program == '\0') return std::nullopt;
  GCharPtr resolved(g_find_program_in_path(program));
  if (!resolved) return std::nullopt;
  // app_path is the .desktop file itself; the version is filled in below.
  InstalledApp app{kind, lossy_utf8(file.path.native()), lossy_utf8(resolved.get()), std::nullopt};
  const char* line = g_app_info_get_commandline(G_APP_INFO(info.get()));
  if (line != nullptr && !read_exec_line(line, app)) return std::nullopt;
  app.version = entry_string(info.get(), "X-AppImage-Version");
  // An entry that starts an AppImage without saying its version: the file name may.
  if (!app.version) app.version = appimage_file_version(fs::path(app.executable_path).filename().native());
  return app;
}

// Numeric parts of a dotted version, for ordering.
std::vector<unsigned long> version_parts(const std::string& version) {
  std::vector<unsigned long> parts;
  size_t start = 0;
  while (start <= version.size()) {
    size_t dot = version.find('.', start);
    if (dot == std::string::npos) dot = version.size();
    // "1.10.2" gives [1, 10, 2], so 1.10 orders after 1.9; a part strtoul cannot read counts as 0,
    // and an empty string gives [0].
    parts.push_back(std::strtoul(version.substr(start, dot - start).c_str(), nullptr, 10));
    start = dot + 1;
  }
  return parts;
}

// "v1.2" and "1.2.3" pass; "1" (no dot), "1..2", ".1", "1." and "1.2a" do not.
bool is_dotted_version(std::string_view token) {
  if (!token.empty() && (token.front() == 'v' || token.front() == 'V')) token.remove_prefix(1);
  if (token.empty() || token.front() == '.' || token.back() == '.') return false;
  bool dot = false;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '.') {
      if (token[i - 1] == '.') return false;
      dot = true;
    } else if (token[i] < '0' || token[i] > '9') {
      return false;
    }
  }
  return dot;
}

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "/usr/bin/" becomes "/usr/bin" while "/" stays "/", so different spellings compare equal in
  // the shared set.
  std::string text = n.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

fs::path real_or_same(const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  // A path that cannot be resolved, for example a missing one, falls back to its lexical form.
  return ec ? normal(p) : real;
}

// Folders that hold many unrelated programs: a process from there is the app's only when it is
// the app's own program.
std::set<fs::path> shared_folders(const std::optional<fs::path>& home, const std::string& path_env) {
  std::set<fs::path> shared;
  auto add = [&](const fs::path& p) {
    if (p.empty() || !p.is_absolute()) return;
    // Both the spelled and the resolved form go in, so a folder reached through a link matches
    // either way; empty and relative entries are ignored.
    shared.insert(normal(p));
    shared.insert(real_or_same(p));
  };
  for (const char* p : {"/", "/bin", "/sbin", "/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib64",
                        "/usr/libexec", "/usr/local", "/usr/local/bin", "/usr/local/sbin", "/usr/local/lib",
                        "/usr/share", "/usr/games", "/opt", "/tmp", "/var/tmp", "/snap/bin"})
    add(p);
  // An empty sub-folder name adds the home folder itself.
  if (home) {
    for (const char* sub : {"", ".local/bin", "bin", "Applications", "AppImages", ".local", ".local/share"})
      add(*sub ? *home / sub : *home);
  }
  // Each PATH entry is shared too; an empty entry from "::" or a trailing colon is dropped by add.
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t colon = path_env.find(':', start);
    if (colon == std::string::npos) colon = path_env.size();
    add(path_env.substr(start, colon - start));
    start = colon + 1;
  }
  return shared;
}

}  // namespace

std::vector<fs::path> xdg_data_dirs_now(const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  std::string data_home = env_or_empty("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share; with no home it adds nothing.
  if (!data_home.empty() && fs::path(data_home).is_absolute()) {
    dirs.emplace_back(data_home);
  } else if (home) {
    dirs.push_back(*home / ".local" / "share");
  }
  std::string data_dirs = env_or_empty("XDG_DATA_DIRS");
  // An unset or empty XDG_DATA_DIRS falls back to the two standard folders; relative and empty
  // entries are dropped, so "::/usr/share" yields only /usr/share.
  if (data_dirs.empty()) data_dirs = "/usr/local/share:/usr/share";
  size_t start = 0;
  while (start <= data_dirs.size()) {
    size_t colon = data_dirs.find(':', start);
    if (colon == std::string::npos) colon = data_dirs.size();
    fs::path dir(data_dirs.substr(start, colon - start));
    if (dir.is_absolute()) dirs.push_back(dir);
    start = colon + 1;
  }
  return dirs;
}

const std::vector<std::string_view>& known_desktop_ids(AppKind kind) {
  static const std::vector<std::string_view> claude = {"claude-desktop.desktop",
                                                       "claude.desktop",
                                                       "Claude.desktop",
                                                       "com.anthropic.Claude.desktop",
                                                       "com.anthropic.claude-desktop.desktop",
                                                       "com.anthropic.claudefordesktop.desktop"};
  static const std::vector<std::string_view> codex = {"codex-desktop.desktop", "Codex.desktop",
                                                      "com.openai.Codex.desktop", "com.openai.codex.desktop"};
  static const std::vector<std::string_view> none;
  if (kind == AppKind::Claude) return claude;
  if (kind == AppKind::Codex) return codex;
  // Other kinds have no known ids and can match only by Name.
  return none;
}

std::optional<InstalledApp> find_desktop_entry_app(AppKind kind, const std::vector<fs::path>& data_dirs) {
  // An id found in an earlier folder hides the same id further down the list.
  std::set<std::string> seen;
  for (const fs::path& dir : data_dirs) {
    for (const EntryFile& file : entry_files(dir / "applications")) {
      // An id is marked seen before check_entry runs, so a rejected entry in an earlier folder
      // still hides an entry with the same id later.
      if (!seen.insert(file.id).second) continue;
      if (auto found = check_entry(kind, file)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> appimage_file_version(std::string_view file_name) {
  if (!ends_with_ci(file_name, ".appimage")) return std::nullopt;
  std::string_view stem = file_name.substr(0, file_name.size() - 9);
  size_t start = 0;
  bool first = true;
  while (start <= stem.size()) {
    size_t end = stem.find_first_of("-_ ", start);
    if (end == std::string_view::npos) end = stem.size();
    std::string_view token = stem.substr(start, end - start);
    // The first token is taken as the app's name and skipped: "app-0.9.3-x86_64.AppImage" splits
    // into app, 0.9.3, x86 and 64 and yields "0.9.3", and "app_v1.2.AppImage" yields "1.2".
    if (!first && is_dotted_version(token)) {
      if (token.front() == 'v' || token.front() == 'V') token.remove_prefix(1);
      return std::string(token);
    }
    first = false;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<InstalledApp> find_appimage_app(AppKind kind, const fs::path& home) {
  struct Candidate {
    fs::path path;
    std::optional<std::string> version;
  };
  std::vector<Candidate> found;
  const std::string prefix = lower_ascii(default_executable(kind));
  for (const char* sub : {"Applications", ".local/bin", "AppImages"}) {
    std::error_code ec;
    for (fs::directory_iterator it(home / sub, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().native();
      // The kind's default executable name must be a case-insensitive prefix, and the name must
      // end in .appimage in any case.
      if (!lower_ascii(name).starts_with(prefix) || !ends_with_ci(name, ".appimage")) continue;
      std::error_code type_ec;
      // The file, or what a link points to, must be regular and executable by this process.
      if (!fs::is_regular_file(it->path(), type_ec)) continue;
      if (::access(it->path().c_str(), X_OK) != 0) continue;
      found.push_back({it->path(), appimage_file_version(name)});
    }
  }
  if (found.empty()) return std::nullopt;
  // Newest version first; files without one after those with one; then by name.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    // "app-1.10.0.AppImage" comes before "app-1.9.0.AppImage"; two files with the same version, or
    // with none, fall back to file-name order.
    if (a.version.has_value() != b.version.has_value()) return a.version.has_value();
    if (a.version && *a.version != *b.version) return version_parts(*a.version) > version_parts(*b.version);
    return a.path.filename() < b.path.filename();
  });
  const Candidate& best = found.front();
  std::string text = lossy_utf8(best.path.native());
  // An AppImage is both the app path and the executable.
  return InstalledApp{kind, text, text, best.version};
}

AppIdentity app_identity(const InstalledApp& app, const std::optional<fs::path>& home,
                         const std::string& path_env) {
  AppIdentity identity;
  // An app with no executable path gets an empty identity.
  if (app.executable_path.empty()) return identity;
  // Inside its sandbox a Flatpak app runs from /app, which says nothing; flatpak marks its
  // processes with the app id in their environment.
  if (app.flatpak_id) identity.flatpak_ids.push_back(*app.flatpak_id);
  const fs::path exe(app.executable_path);
  const fs::path real = real_or_same(exe);
  auto add_program = [&](const std::string& p) {
    if (std::find(identity.programs.begin(), identity.programs.end(), p) == identity.programs.end())
      identity.programs.push_back(p);
  };
  add_program(lossy_utf8(exe.native()));
  // The path as given and its resolved form are both listed, only once when they are the same.
  add_program(lossy_utf8(real.native()));
  if (ends_with_ci(exe.filename().native(), ".appimage") ||
      ends_with_ci(real.filename().native(), ".appimage")) {
    // The AppImage runtime mounts the image at $TMPDIR/.mount_ + the first six bytes of its file
    // name + six random characters; the app's processes run from there.
    for (const fs::path& p : {real, exe}) {
      // "MyApp-1.2.AppImage" gives "/.mount_MyApp-", and a name shorter than six bytes is used
      // whole; resolved and spelled names are both tried, without repeats.
      std::string marker = "/.mount_" + p.filename().native().substr(0, 6);
      if (std::find(identity.mount_markers.begin(), identity.mount_markers.end(), marker) ==
          identity.mount_markers.end())
        identity.mount_markers.push_back(lossy_utf8(marker));
    }
    // An AppImage gets no install folder, since its processes run from the mount.
    return identity;
  }
  const fs::path folder = normal(real.parent_path());
  // The folder of the resolved executable counts only when it is not a shared folder: /opt/app/app
  // gives "/opt/app/", but /usr/bin/app gives nothing.
  if (folder.empty() || shared_folders(home, path_env).contains(folder)) return identity;
  identity.install_dirs.push_back(lossy_utf8(folder.native()) + "/");
  return identity;
}

}  // namespace lumenary
