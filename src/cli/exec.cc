// The verbs that put a terminal inside a profile: exec, shell, env, current and bind.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "core/descriptors.h"
#include "core/fs.h"
#include "core/shell_quote.h"
#include "store/profile_store.h"
#include "store/storage_paths.h"
#include "verb_support.h"
#include "wrapper/wrapper_files.h"

extern char** environ;

namespace lumenary {

namespace {

// The file is looked for in the working folder and each folder above it, and `bind` writes it into
// the working folder.
constexpr std::string_view kBindingFile = ".lumenary-profile";
// 126 and 127 are the shell's exit codes for a command that cannot run and one that is not found.
constexpr int kExitNotRunnable = 126;
constexpr int kExitNotFound = 127;

// The nearest binding file in the working folder or above it.
std::optional<fs::path> find_binding() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  while (true) {
    fs::path candidate = dir / std::string(kBindingFile);
    // An error while checking counts as no file here, and the search goes on upward.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // Stops at the root, where the parent path equals the folder itself.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

// NAME when given, else the profile the nearest binding file names (said on standard error).
OJson profile_here(const VerbArgs& args) {
  if (auto word = args.positional(0)) return resolve_profile(*word, args.kind());
  auto file = find_binding();
  if (!file)
    fail_verb(kVerbUsage, "`" + std::string(args.verb->name) + "` needs a profile NAME: no " +
                              std::string(kBindingFile) + " in this folder or its parents");
  auto text = read_file(*file);
  if (!text) fail_verb(kVerbUsage, "cannot read " + path_text(*file) + ": " + text.error().display());
  std::string word = *text;
  // Only the first line counts, with trailing spaces and tabs removed. For example, "id42
  // \r\nmore" gives "id42". Leading blanks are kept.
  if (auto end = word.find_first_of("\r\n"); end != std::string::npos) word.resize(end);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.pop_back();
  std::cerr << "[lumenary] profile from " << path_text(*file) << "\n";
  return resolve_profile(word, args.kind());
}

// Where execvp would find `program`, or nothing.
bool runnable(const std::string& program) {
  // A name with a slash is checked as a path, without a PATH search, as execvp does.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // Using `<=` lets a trailing colon give a final empty entry. For example, "/bin:" ends with "",
  // which means the working folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH entry stands for ".", so "/bin::/usr/bin" checks /bin, ./ and /usr/bin in
    // turn.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Sets the profile's variables and becomes argv[0]; returns only when that fails.
int become(const OJson& prepared) {
  // The variables are set in this process, overwriting existing ones, so the program that replaces
  // it inherits them.
  for (auto it = prepared["environment"].begin(); it != prepared["environment"].end(); ++it) {
    ::setenv(it.key().c_str(), it.value().get<std::string>().c_str(), 1);
  }
  std::vector<std::string> words = prepared["argv"].get<std::vector<std::string>>();
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Buffered output is flushed before execvp, which replaces the process and would otherwise drop
  // it.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The tool starts with the limits it would have had without us.
  restore_descriptor_limit();
  ::execvp(argv[0], argv.data());
  int err = errno;
  std::cerr << "lumenary: cannot run " << words[0] << ": " << std::strerror(err) << "\n";
  // ENOENT means the program was not found and exits 127. Any other error exits 126.
  return err == ENOENT ? kExitNotFound : kExitNotRunnable;
}

OJson prepare(const OJson& profile, const std::optional<std::vector<std::string>>& command, bool record) {
  // The core is always told not to record the launch. A launch is recorded only through the
  // separate call below, when `record` is set. With no `command`, the key is left out of the
  // request.
  OJson args = OJson{{"id", text_of(profile, "id")}, {"recordLaunch", false}};
  if (command) args["command"] = *command;
  OJson prepared = run_or_exit("prepare_exec", args);
  // Recorded apart, so a running window or serve holds the launch in its one history.
  if (record) run_or_exit("record_launch", OJson{{"id", text_of(profile, "id")}});
  return prepared;
}

}  // namespace

int verb_exec(const VerbArgs& args) {
  OJson profile = profile_here(args);
  std::optional<std::vector<std::string>> command;
  if (args.dash_dash) {
    if (args.command.empty()) fail_verb(kVerbUsage, "nothing to run after --");
    // Checked first: a command that cannot start records no launch.
    if (!runnable(args.command[0])) {
      std::cerr << "lumenary: cannot run " << args.command[0] << ": command not found\n";
      return kExitNotFound;
    }
    command = args.command;
  }
  return become(prepare(profile, command, true));
}

int verb_shell(const VerbArgs& args) {
  OJson profile = profile_here(args);
  const char* shell = std::getenv("SHELL");
  // An unset or empty $SHELL falls back to /bin/sh. Entering a shell records no launch.
  std::string program = shell && *shell ? shell : "/bin/sh";
  OJson prepared = prepare(profile, std::vector<std::string>{program}, false);
  std::cerr << "[lumenary] entering " << text_of(profile, "name") << "; leave the shell to leave it\n";
  return become(prepared);
}

int verb_env(const VerbArgs& args) {
  std::string syntax;
  if (auto chosen = args.value("--shell")) {
    syntax = *chosen;
  } else {
    const char* shell = std::getenv("SHELL");
    // Without --shell, fish syntax is chosen only when $SHELL's file name is fish. Anything else
    // gets bash syntax, which is also what zsh gets when asked for by name.
    syntax = shell && fs::path(shell).filename() == "fish" ? "fish" : "bash";
  }
  if (syntax != "bash" && syntax != "zsh" && syntax != "fish")
    fail_verb(kVerbUsage, "unknown shell `" + syntax + "`: use bash, zsh or fish");
  auto word = args.positional(0);
  if (!word) fail_verb(kVerbUsage, "`env` needs a profile NAME; see `lumenary help env`");
  OJson profile = resolve_profile(*word, args.kind());
  // No program: only the environment, with the folders made so the variables lead somewhere.
  OJson prepared = prepare(profile, std::vector<std::string>{}, false);
  bool fish = syntax == "fish";
  std::string out;
  for (auto it = prepared["environment"].begin(); it != prepared["environment"].end(); ++it) {
    const std::string value = it.value().get<std::string>();
    // --unset prints removals of the same variables in place of assignments, so evaluating that
    // output undoes the exports.
    if (args.has("--unset"))
      out += (fish ? "set -e " : "unset ") + it.key() + ";\n";
    else if (fish)
      out += "set -gx " + it.key() + " " + fish_quote(value) + ";\n";
    else
      out += "export " + it.key() + "=" + shell_quote(value) + ";\n";
  }
  std::cout << out;
  return 0;
}

int verb_current(const VerbArgs& args) {
  // Read-only and without the core: prompts call this often.
  StoragePaths paths = StoragePaths::resolve();
  auto profiles = ProfileStore::load(paths.profiles_config);
  if (!profiles) return 1;
  const Profile* found = nullptr;
  // An id in LUMENARY_PROFILE decides the match alone. The folder comparison below runs only when
  // it is unset or empty.
  const char* marked = std::getenv("LUMENARY_PROFILE");
  if (marked && *marked) {
    for (const Profile& p : *profiles) {
      if (p.id.to_string() == marked) found = &p;
    }
  } else {
    // Paths are compared after lexical normalising, with a trailing slash dropped. For example,
    // "/d/x/" normalises to "/d/x/", which has no file name, so it becomes "/d/x" and equals
    // "/d/x".
    auto same = [](const std::string& a, const char* b) {
      auto tidy = [](fs::path p) {
        p = p.lexically_normal();
        return p.has_filename() ? p : p.parent_path();
      };
      return tidy(a) == tidy(b);
    };
    for (const Profile& p : *profiles) {
      // Profiles with no isolation variable are skipped. The first profile whose variable holds
      // its folder wins.
      auto iso = env_isolation(p.app_kind, p.data_dir);
      if (!iso) continue;
      const char* value = std::getenv(iso->var.c_str());
      if (value && *value && same(iso->path, value)) {
        found = &p;
        break;
      }
    }
  }
  // When nothing matches, the verb prints nothing and exits 1, so a prompt can go by the exit
  // status alone.
  if (!found) return 1;
  if (args.has("--json"))
    print_json(profile_to_json(*found));
  else
    std::cout << found->name << "\n";
  return 0;
}

int verb_bind(const VerbArgs& args) {
  auto word = args.positional(0);
  if (!word) fail_verb(kVerbUsage, "`bind` needs a profile NAME; see `lumenary help bind`");
  OJson profile = resolve_profile(*word, args.kind());
  std::error_code ec;
  fs::path file = fs::current_path(ec) / std::string(kBindingFile);
  if (ec) fail_verb(kVerbFailed, "cannot find the working folder: " + ec.message());
  // Writes the profile's id and a newline, replacing any binding file already in the working
  // folder. profile_here reads the first line back as the profile word.
  Status written = atomic_write_file(file, text_of(profile, "id") + "\n");
  if (!written) fail_verb(kVerbFailed, written.error().display());
  std::cout << "Bound " << path_text(file.parent_path()) << " to " << text_of(profile, "name") << "\n";
  return 0;
}

}  // namespace lumenary
