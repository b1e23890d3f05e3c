// The verbs for people, through the built program on a sandboxed home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/json.h"
#include "core/shell_quote.h"
#include "maintenance/cache_purge.h"
#include "support/sandbox.h"
#include "wrapper/wrapper_files.h"

namespace lumenary {
namespace {

using testing::CliRun;
using testing::home_env;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Throws when LUMENARY_CLI is unset; the forked children in this file also call it after fork,
// just before exec.
std::string cli() {
  const char* path = std::getenv("LUMENARY_CLI");
  if (!path) throw std::runtime_error("LUMENARY_CLI is not set");
  return path;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A sandboxed home with a few profiles and a folder of stand-in tools first on PATH.
class Verbs : public ::testing::Test {
 protected:
  // PATH starts with the test's own bin folder and then only the system folders, so a tool word
  // resolves to a script the test wrote whenever one exists there.
  void SetUp() override {
    fs::create_directories(bin());
    env_ = home_env(dir_);
    env_["PATH"] = bin().string() + ":/usr/bin:/bin";
    env_["NO_COLOR"] = "";
    // Set empty rather than left inherited, so a profile mark or tool folder from the environment
    // running the tests cannot steer a case; cases that need one pass it through extra.
    for (const char* name : {"LUMENARY_PROFILE", "CLAUDE_CONFIG_DIR", "CODEX_HOME"}) env_[name] = "";
  }

  fs::path bin() const { return dir_ / "bin"; }
  // The profile store the program writes; tests compare its text before and after a refused verb
  // to prove nothing changed.
  fs::path store_file() const { return dir_ / "data" / "Lumenary" / "profiles.json"; }

  // Variables in extra override those of env_ key by key. A run that cannot be started reports the
  // spawn error in err. A run with no exit code, such as one ended by a signal, gets -1.
  CliRun run(const std::vector<std::string>& words, const Env& extra = {}, const std::string& cwd = {}) {
    std::vector<std::string> argv = {cli()};
    argv.insert(argv.end(), words.begin(), words.end());
    SpawnOptions options;
    Env all = env_;
    for (const auto& [k, v] : extra) all[k] = v;
    for (const auto& [k, v] : all) options.env.emplace_back(k, v);
    options.cwd = cwd;
    options.time_limit = std::chrono::minutes(3);
    auto result = run_captured(argv, options);
    CliRun out;
    if (!result) {
      out.err = result.error().display();
      return out;
    }
    out.exit_code = result->exit_code.value_or(-1);
    out.out = result->out;
    out.err = result->err;
    return out;
  }

  // Creates a profile through the command table; returns its JSON.
  OJson create(const std::string& kind, const std::string& name) {
    // The call command takes its arguments wrapped in an "args" object; every profile starts blue,
    // the colour the naming test restores after each case.
    OJson args = {{"args", {{"appKind", kind}, {"name", name}, {"color", "blue"}}}};
    CliRun r = run({"call", "create_profile", dump_compact(args)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return OJson::parse(r.out);
  }

  OJson profiles() {
    CliRun r = run({"list", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return OJson::parse(r.out);
  }

  // An empty string when no store exists yet, so a refused verb that also creates no store still
  // compares equal.
  std::string store_text() { return fs::exists(store_file()) ? read_text(store_file()) : std::string(); }

  TempDir dir_;
  Env env_;
};

// ---- naming a profile ----

TEST_F(Verbs, ANameIsAnIdANameOrAPrefixThatFitsOne) {
  OJson work = create("claude-cli", "Work");
  OJson workshop = create("codex-cli", "Workshop");
  // Written with the precomposed é; the "decomposed accent" case types e plus a combining accent,
  // so the program must compare names after normalising them.
  OJson cafe = create("claude-cli", "Caf\u00e9 Zwei");  // stored composed
  // Plain ASCII, matched later by the full-width letters only after compatibility normalisation.
  OJson wide = create("codex-cli", "Alpha");
  const std::string work_id = work["id"];
  struct Case {
    std::string label;
    std::vector<std::string> words;  // after `color`, before the colour
    int status;
    std::string changed;  // the id whose colour becomes green; empty: none
    std::string err;      // part of standard error
  } cases[] = {
      {"exact name", {"Work"}, 0, work_id, ""},
      {"name in another case", {"wORK"}, 0, work_id, ""},
      {"exact name wins over a longer one it begins", {"work"}, 0, work_id, ""},
      {"the whole id", {work_id}, 0, work_id, ""},
      {"the id in capitals",
       {[&] {
         std::string s = work_id;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()},
       0,
       work_id,
       ""},
      {"a prefix of the id", {work_id.substr(0, 8)}, 0, work_id, ""},
      {"a prefix of one name", {"works"}, 0, workshop["id"], ""},
      {"decomposed accent", {"cafe\u0301 zwei"}, 0, cafe["id"], ""},
      {"compatibility forms (full width)", {"\uff21\uff4c\uff50\uff48\uff41"}, 0, wide["id"], ""},
      {"prefix of two names", {"wo"}, 2, "", "fits 2 profiles"},
      {"kind narrows a prefix", {"wo", "--kind", "codex-cli"}, 0, workshop["id"], ""},
      {"kind excludes the name", {"Alpha", "--kind", "claude-cli"}, 2, "", "no profile fits `Alpha`"},
      {"kind leaves a longer name the word begins", {"Work", "--kind", "codex-cli"}, 0, workshop["id"], ""},
      {"no such profile", {"nobody"}, 2, "", "no profile fits `nobody`"},
      {"unknown kind", {"Work", "--kind", "vim"}, 2, "", "unknown kind `vim`"},
  };
  // Each case runs `color WORD green` followed by the rest of its words. For {"wo", "--kind",
  // "codex-cli"} the command is `color wo green --kind codex-cli`.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string before = store_text();
    std::vector<std::string> words = {"color"};
    words.push_back(c.words[0]);
    words.push_back("green");
    words.insert(words.end(), c.words.begin() + 1, c.words.end());
    CliRun r = run(words);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    if (!c.err.empty()) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    // A refused match must leave the store byte for byte as it was and print nothing on standard
    // output.
    if (c.changed.empty()) {
      EXPECT_EQ(store_text(), before) << "a refused verb changed the store";
      EXPECT_EQ(r.out, "");
      continue;
    }
    // Exactly one profile turns green and every other stays blue, which proves the word picked the
    // expected profile and no other.
    for (const OJson& p : profiles())
      EXPECT_EQ(p["color"], p["id"] == c.changed ? "green" : "blue") << p["name"];
    // Back to blue for the next case.
    ASSERT_EQ(run({"color", c.changed, "blue"}).exit_code, 0);
  }
}

// Candidates are listed on standard error, each indented two spaces as "NAME (KIND, ID)".
TEST_F(Verbs, AmbiguityAndMissesListTheCandidatesOnStandardError) {
  OJson work = create("claude-cli", "Work");
  OJson workshop = create("codex-cli", "Workshop");
  CliRun several = run({"launch", "w"});
  EXPECT_EQ(several.exit_code, 2);
  EXPECT_TRUE(contains(several.err, "  Work (claude-cli, " + work["id"].get<std::string>() + ")"))
      << several.err;
  EXPECT_TRUE(contains(several.err, "  Workshop (codex-cli, " + workshop["id"].get<std::string>() + ")"));
  // "zzz" matches nothing; with --kind codex-cli only codex-cli profiles are offered, so Workshop
  // is listed and Work is not.
  CliRun none = run({"stop", "zzz", "--kind", "codex-cli"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_TRUE(contains(none.err, "Workshop")) << none.err;
  EXPECT_FALSE(contains(none.err, "  Work (")) << "a profile of another kind offered: " << none.err;
}

// ---- refusals that change nothing ----

TEST_F(Verbs, UsageErrorsChangeNothing) {
  // Work exists so that `new claude-cli Work` reaches the core's refusal of a taken name (status
  // 1) instead of a usage error.
  create("claude-cli", "Work");
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"new", "vim", "Editor"}, 2, "unknown kind `vim`"},
      {{"new", "claude-cli", "Red", "--color", "red"}, 2, "unknown colour `red`"},
      {{"new", "claude-cli"}, 2, "needs a KIND and a NAME"},
      {{"new", "claude-cli", "Work"}, 1, ""},  // the core's own refusal of a taken name
      {{"color", "Work", "pink"}, 2, "unknown colour `pink`"},
      {{"rename", "Work"}, 2, "needs a NAME and the NEW name"},
      {{"rename", "Work", "New", "extra"}, 2, "too many arguments"},
      {{"delete", "Work"}, 2, "add --yes"},
      {{"delete", "Work", "--wipe"}, 2, "add --yes"},
      {{"list", "--colour"}, 2, "unknown option --colour for `list`"},
      {{"launch", "Work", "--dir"}, 2, "--dir needs a value"},
      {{"purge"}, 2, "either a profile NAME or --all"},
      {{"purge", "Work", "--all"}, 2, "either a profile NAME or --all"},
      {{"frobnicate"}, 2, "unknown verb `frobnicate`"},
      {{"env", "Work", "--shell", "tcsh"}, 2, "unknown shell `tcsh`"},
      {{"completion", "tcsh"}, 2, "unknown shell `tcsh`"},
      {{"help", "nope"}, 2, "no verb `nope`"},
      {{"stop", "Work", "--", "x"}, 2, "takes nothing after --"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    std::string before = store_text();
    // A snapshot of the whole data tree, not only the store, so a refused verb that creates a
    // folder or any other file is caught too.
    auto tree = testing::tree_snapshot(dir_ / "data");
    CliRun r = run(c.words);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // One line naming what was wrong.
    EXPECT_TRUE(r.err.starts_with("lumenary: ")) << r.err;
    // Exactly one newline: the error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (!c.err.empty()) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    EXPECT_EQ(store_text(), before);
    EXPECT_EQ(testing::tree_snapshot(dir_ / "data"), tree);
  }
}

// ---- list ----

TEST_F(Verbs, ListForPeopleScriptsAndCompletion) {
  OJson a = create("claude-cli", "My Profile");
  OJson b = create("codex-cli", "Other");
  CliRun json = run({"list", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  OJson all = OJson::parse(json.out);
  ASSERT_EQ(all.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
  // The keys must appear in this exact order, not just be present.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "appKind", "name", "color", "dataDir", "generatedAppPath",
                                            "createdAt", "lastLaunchedAt", "lastFolder", "isRunning"}));
  // The same entries list_profiles gives.
  EXPECT_EQ(all, OJson::parse(run({"call", "list_profiles"}).out));

  CliRun only = run({"list", "--kind", "codex-cli", "--json"});
  ASSERT_EQ(OJson::parse(only.out).size(), 1u);
  EXPECT_EQ(OJson::parse(only.out)[0]["id"], b["id"]);

  EXPECT_EQ(run({"list", "--names"}).out, "My Profile\nOther\n");
  EXPECT_EQ(run({"list", "--names", "--kind", "claude-cli"}).out, "My Profile\n");

  CliRun plain = run({"list"});
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_FALSE(contains(plain.out, "\033[")) << "colour without a terminal";
  std::vector<std::string> lines;
  // Splits the output on newlines; any text after the last newline would be dropped, which the
  // count of three lines would then catch.
  for (size_t at = 0, end; (end = plain.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(plain.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("NAME")) << lines[0];
  // Columns are padded to their widest entry plus two spaces: "My Profile" has 10 characters, so
  // "Other" is followed by 7 spaces; "claude-cli" is 10, so "codex-cli" is followed by 3.
  EXPECT_TRUE(lines[1].starts_with("My Profile  claude-cli  stopped  never")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(a["dataDir"].get<std::string>()));
  EXPECT_TRUE(lines[2].starts_with("Other       codex-cli   stopped  never")) << lines[2];
}

// Runs the program on a pseudo-terminal and returns what it wrote there.
std::string output_on_terminal(const std::vector<std::string>& words, const Env& env) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    // These are set on top of the environment the child inherits from the test process; a variable
    // absent from env is not removed.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all = {cli()};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string out;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  return out;
}

TEST_F(Verbs, ColourOnlyOnATerminalAndNotWithNoColor) {
  create("claude-cli", "Work");
  Env env = env_;
  // Erasing it from the map is not enough, since output_on_terminal only adds variables to the
  // inherited environment, so the test process's own NO_COLOR is removed too.
  env.erase("NO_COLOR");
  ::unsetenv("NO_COLOR");
  std::string coloured = output_on_terminal({"list"}, env);
  // Escape code 34 is blue, the colour create gives every profile, wrapped around the name and
  // reset with 0.
  EXPECT_TRUE(contains(coloured, "\033[34mWork\033[0m")) << coloured;  // the profile's own blue
  env["NO_COLOR"] = "1";
  std::string plain = output_on_terminal({"list"}, env);
  EXPECT_TRUE(contains(plain, "Work")) << plain;
  EXPECT_FALSE(contains(plain, "\033[")) << plain;
}

// ---- changing profiles ----

TEST_F(Verbs, NewRenameColorDeleteForPeopleAndScripts) {
  struct Case {
    std::string kind_word;
    std::string kind;
  } kinds[] = {{"claude", "claude"},       {"claude-cli", "claude-cli"}, {"codex", "codex"},
               {"codex-cli", "codex-cli"}, {"claude-desktop", "claude"}, {"codex-desktop", "codex"}};
  int n = 0;
  for (const Case& c : kinds) {
    SCOPED_TRACE(c.kind_word);
    // P0 to P5, one unique name per kind word, so no case is refused as a taken name.
    std::string name = "P" + std::to_string(n++);
    CliRun made = run({"new", c.kind_word, name, "--color", "purple", "--json"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    OJson profile = OJson::parse(made.out);
    EXPECT_EQ(profile["appKind"], c.kind);
    EXPECT_EQ(profile["color"], "purple");
    EXPECT_EQ(profile["name"], name);
  }
  CliRun people = run({"new", "codex-cli", "Plain"});
  EXPECT_EQ(people.exit_code, 0);
  EXPECT_TRUE(people.out.starts_with("Created Plain (codex-cli) in ")) << people.out;
  // The last codex-cli entry is Plain, created without --color, which therefore gets orange.
  EXPECT_EQ(OJson::parse(run({"list", "--json", "--kind", "codex-cli"}).out).back()["color"], "orange");

  // Lower-case "plain" matches the profile Plain; "fancy" below is a prefix of "Fancy Name".
  CliRun renamed = run({"rename", "plain", "Fancy Name", "--json"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  EXPECT_EQ(OJson::parse(renamed.out)["name"], "Fancy Name");
  EXPECT_EQ(run({"rename", "fancy", "Plainer"}).out, "Renamed Fancy Name to Plainer\n");
  EXPECT_EQ(run({"color", "plainer", "gray"}).out, "Plainer is now gray\n");

  OJson target = OJson::parse(run({"list", "--json", "--kind", "codex-cli"}).out).back();
  fs::path folder = target["dataDir"].get<std::string>();
  ASSERT_TRUE(fs::is_directory(folder));
  CliRun kept = run({"delete", "plainer", "--yes"});
  EXPECT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_EQ(kept.out, "Deleted Plainer\n");
  // Without --wipe only the store entry goes; the data folder stays on disk.
  EXPECT_TRUE(fs::is_directory(folder)) << "deleted without --wipe, yet the folder went";

  OJson wiped = OJson::parse(run({"new", "claude-cli", "Gone", "--json"}).out);
  CliRun gone = run({"delete", "gone", "--wipe", "--yes", "--json"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_FALSE(fs::exists(wiped["dataDir"].get<std::string>()));
  for (const OJson& p : profiles()) EXPECT_NE(p["name"], "Gone");
}

TEST_F(Verbs, DeleteOnATerminalAsks) {
  create("claude-cli", "Work");
  // "n" then the end of input: declined, nothing deleted.
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    std::string program = cli();
    ::execl(program.c_str(), program.c_str(), "delete", "work", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  char buffer[512];
  // Reads until the question appears; if the program exits first, the read fails and the assertion
  // stops the test.
  while (!contains(seen, "[y/N]")) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "no question came: " << seen;
    seen.append(buffer, static_cast<size_t>(n));
  }
  // Answers no; the drain loop below reads until the terminal closes, so the child has finished
  // before waitpid.
  ASSERT_EQ(::write(master, "n\n", 2), 2);
  while (::read(master, buffer, sizeof buffer) > 0) {
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(contains(seen, "Delete Work (claude-cli, ")) << seen;
  // Declining ends with status 1 and the profile is still listed.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(profiles().size(), 1u);
}

// ---- exec, shell, env ----

// A stand-in tool: prints its pid, the variables and its folder, one per line, then exits with
// its first argument when that is a number (or kills itself with the signal its second names).
fs::path stand_in(const fs::path& file) {
  // Each line is key=value for fields(). The pid line equals the program's own pid only when the
  // program execs the tool in place. `ulimit -n` shows the soft limit of open files the tool
  // received.
  return write_script(file,
                      "printf 'pid=%s\\n' \"$$\"\n"
                      "printf 'config=%s\\n' \"${CLAUDE_CONFIG_DIR-unset}\"\n"
                      "printf 'codex=%s\\n' \"${CODEX_HOME-unset}\"\n"
                      "printf 'profile=%s\\n' \"${LUMENARY_PROFILE-unset}\"\n"
                      "printf 'pwd=%s\\n' \"$(pwd -P)\"\n"
                      "printf 'args=%s\\n' \"$*\"\n"
                      "printf 'files=%s\\n' \"$(ulimit -n)\"\n"
                      "case \"$2\" in [A-Z]*) kill -s \"$2\" $$ ;; esac\n"
                      "case \"$1\" in [0-9]*) exit \"$1\" ;; esac\n");
}

// Splits each line at its first '=', so a value may itself contain '='; lines without one are
// skipped and a repeated key keeps its last value.
std::map<std::string, std::string> fields(const std::string& out) {
  std::map<std::string, std::string> f;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = out.substr(at, end - at);
    if (auto eq = line.find('='); eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

// status is the raw waitpid value, read with WIFEXITED and WIFSIGNALED. pid stays 0 when the pipes
// could not be made.
struct Direct {
  pid_t pid = 0;
  int status = 0;
  std::string out;
  std::string err;
};

// The soft limit the child is started with; the tool must report this same 200, so whatever limit
// the program sets for itself must not reach the tool.
constexpr rlim_t kChildFileLimit = 200;

// Forks and execs the program itself, so the pid it started is known.
Direct run_direct(const std::vector<std::string>& words, const Env& env, const std::string& cwd) {
  int out_pipe[2];
  int err_pipe[2];
  Direct d;
  // O_CLOEXEC keeps these descriptors out of the executed program; dup2 onto 1 and 2 makes copies
  // without the flag, so only those survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return d;
  d.pid = ::fork();
  if (d.pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Standard input from /dev/null, so a shell the program becomes reads end of input at once and
    // exits.
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Status 126 marks a working folder that could not be entered, apart from 127 for a failed
    // exec.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // A soft limit of open files below the hard one, which the program raises for itself.
    struct rlimit files {};
    // Lowered only when the hard limit allows 200; otherwise the child keeps the test's own
    // limits.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max >= kChildFileLimit) {
      files.rlim_cur = kChildFileLimit;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> all = {cli()};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& w : all) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Small outputs: reading one pipe to its end before the other cannot fill the other's buffer.
  char buffer[4096];
  // Reading stdout to its end works only because the parent closed its write end above; otherwise
  // EOF would never come.
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
    d.out.append(buffer, static_cast<size_t>(n));
  for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
    d.err.append(buffer, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  ::waitpid(d.pid, &d.status, 0);
  return d;
}

TEST_F(Verbs, ExecBecomesTheToolWithTheProfilesIsolation) {
  OJson claude = create("claude-cli", "Claude Work");
  OJson codex = create("codex-cli", "Codex Work");
  stand_in(bin() / "claude");
  stand_in(bin() / "codex");
  fs::path work = dir_ / "somewhere";
  fs::create_directories(work);
  Env env = env_;
  // The claude-cli profile must pass this value through untouched, while the codex-cli profile
  // must replace it with its own folder.
  env["CODEX_HOME"] = "/outside";  // replaced by the profile's
  struct Case {
    std::string word;
    OJson profile;
    std::string config;
    std::string codex;
  } cases[] = {
      {"claude w", claude, claude["dataDir"].get<std::string>() + "/claude-home", ""},
      {"codex", codex, "", codex["dataDir"].get<std::string>() + "/codex-home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // The folder must not exist before the run, so finding it afterwards proves exec created it
    // before starting the tool.
    fs::path isolation = c.config.empty() ? fs::path(c.codex) : fs::path(c.config);
    ASSERT_FALSE(fs::exists(isolation));
    // "claude w" is a single word: a prefix of the name "Claude Work", space included.
    Direct d = run_direct({"exec", c.word}, env, work.string());
    ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
    EXPECT_EQ(WEXITSTATUS(d.status), 0) << d.err;
    auto f = fields(d.out);
    EXPECT_EQ(f["pid"], std::to_string(d.pid)) << "something stood between the test and the tool";
    // For the codex profile, CLAUDE_CONFIG_DIR keeps the empty value SetUp gave it.
    EXPECT_EQ(f["config"], c.config.empty() ? "" : c.config);
    EXPECT_EQ(f["codex"], c.codex.empty() ? "/outside" : c.codex);
    EXPECT_EQ(f["profile"], c.profile["id"]);
    // Compared with the canonical path because `pwd -P` resolves symbolic links.
    EXPECT_EQ(f["pwd"], fs::canonical(work).string());
    EXPECT_TRUE(fs::is_directory(isolation)) << "the isolation folder was not made first";
    // A launch: its time is recorded.
    for (const OJson& p : profiles()) {
      // exec counts as a launch, so the profile now has a lastLaunchedAt string.
      if (p["id"] == c.profile["id"]) {
        EXPECT_TRUE(p["lastLaunchedAt"].is_string());
      }
    }
  }
}

TEST_F(Verbs, ExecPassesStatusSignalAndArgumentsThrough) {
  OJson p = create("claude-cli", "Work");
  fs::path tool = stand_in(dir_ / "tool");
  struct Case {
    std::vector<std::string> words;
    int status;
    int signal;
    std::string args;
  } cases[] = {
      {{"exec", "work", "--", tool.string(), "7"}, 7, 0, "7"},
      {{"exec", "work", "--", tool.string(), "0", "TERM"}, 0, SIGTERM, "0 TERM"},
      {{"exec", "work", "--", "tool-on-path", "3", "", "--json"}, 3, 0, "3  --json"},
  };
  stand_in(bin() / "tool-on-path");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[3]);
    Direct d = run_direct(c.words, env_, "");
    if (c.signal) {
      ASSERT_TRUE(WIFSIGNALED(d.status)) << d.err;
      EXPECT_EQ(WTERMSIG(d.status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
      EXPECT_EQ(WEXITSTATUS(d.status), c.status);
    }
    auto f = fields(d.out);
    EXPECT_EQ(f["pid"], std::to_string(d.pid));
    EXPECT_EQ(f["args"], c.args);
    EXPECT_EQ(f["config"], p["dataDir"].get<std::string>() + "/claude-home");
    EXPECT_EQ(f["files"], std::to_string(kChildFileLimit)) << "the tool inherited our raised limit";
  }
}

TEST_F(Verbs, ExecThatCannotStartRecordsNothing) {
  create("claude-cli", "Work");
  std::string before = store_text();
  // A tool word that cannot be found gives 127 and names the word on standard error.
  CliRun missing = run({"exec", "work", "--", "no-such-tool-anywhere"});
  EXPECT_EQ(missing.exit_code, 127);
  EXPECT_TRUE(contains(missing.err, "no-such-tool-anywhere")) << missing.err;
  // The profile's own tool is not installed: the core's error, status 1.
  CliRun no_tool = run({"exec", "work"});
  EXPECT_EQ(no_tool.exit_code, 1);
  EXPECT_TRUE(no_tool.err.starts_with("lumenary: ")) << no_tool.err;
  // `--` with no command after it is a usage error.
  CliRun nothing = run({"exec", "work", "--"});
  EXPECT_EQ(nothing.exit_code, 2);
  // Runs that never started a tool record no launch time, so the store is unchanged.
  EXPECT_EQ(store_text(), before);
}

TEST_F(Verbs, ADesktopProfileGetsItsVariableForACommand) {
  OJson codex = create("codex", "Desk");
  fs::path tool = stand_in(dir_ / "tool");
  Direct d = run_direct({"exec", "desk", "--", tool.string()}, env_, "");
  ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
  // A codex desktop profile uses a CodexHome folder, not the codex-home of the command-line kind.
  EXPECT_EQ(fields(d.out)["codex"], codex["dataDir"].get<std::string>() + "/CodexHome");
  EXPECT_EQ(fields(d.out)["profile"], codex["id"]);
}

// A desktop profile's own app starts as its launcher starts it: the window class of the profile
// and its data folder, in the test's pid.
TEST_F(Verbs, ExecOfADesktopProfileStartsItsAppAsTheLaunchDoes) {
  OJson desk = create("claude", "Desk");
  fs::path app = stand_in(dir_ / "opt" / "Claude" / "claude");
  // A desktop entry under the sandbox's data folder whose Exec line names the script; the %U field
  // code does not reach the arguments.
  write_text(dir_ / "data" / "applications" / "claude-desktop.desktop",
             "[Desktop Entry]\nType=Application\nName=Claude\nExec=" + app.string() + " %U\n");
  Env env = env_;
  // Points at a folder that does not exist, so no system-wide desktop entry can be picked over the
  // one written above.
  env["XDG_DATA_DIRS"] = (dir_ / "no-system-data").string();
  Direct d = run_direct({"exec", "desk"}, env, "");
  ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
  EXPECT_EQ(WEXITSTATUS(d.status), 0) << d.err;
  auto f = fields(d.out);
  EXPECT_EQ(f["pid"], std::to_string(d.pid));
  auto id = Uuid::parse(desk["id"].get<std::string>());
  ASSERT_TRUE(id);
  // The app gets exactly two arguments: the window class built from the kind and the profile's id,
  // and its data folder.
  EXPECT_EQ(f["args"], "--class=" + wrapper_wm_class(AppKind::Claude, *id) +
                           " --user-data-dir=" + desk["dataDir"].get<std::string>());
  EXPECT_EQ(f["profile"], desk["id"]);
  EXPECT_TRUE(fs::is_directory(desk["dataDir"].get<std::string>()));
}

// Where the official tool `name` from npm is: the copy scripts/bootstrap.sh installs, else one
// on this test process's PATH.
std::optional<fs::path> on_host_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The bootstrap folder comes first, so its copy wins over one elsewhere on PATH.
  std::string dirs = std::string(LUMENARY_NPM_TOOLS) + ":" + (path ? path : "");
  // Looping while at <= size also visits the last segment; min() turns npos into the end of the
  // string. "a::b" yields the segments a, an empty one, and b.
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = std::min(dirs.find(':', at), dirs.size());
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    // end > at skips empty segments, which would otherwise look the name up in the working folder.
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::nullopt;
}

// The official tools write their settings into the profile's folder and nowhere else in the
// home: each is asked to record a tool server, which it keeps in its configuration.
TEST_F(Verbs, RealToolsWriteOnlyIntoTheProfilesFolder) {
  struct Case {
    std::string kind;
    std::string tool;
    std::string written;  // below the isolation folder
  } cases[] = {{"claude-cli", "claude", ".claude.json"}, {"codex-cli", "codex", "config.toml"}};
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto tool = on_host_path(c.tool);
    if (!tool) {
      std::cout << "[ SKIPPED ] " << c.tool << " is not installed (scripts/bootstrap.sh installs it)\n";
      continue;
    }
    ++ran;
    OJson p = create(c.kind, "Real " + c.tool);
    fs::path data = p["dataDir"].get<std::string>();
    // Snapshot keys are relative to the home, as the "data/Lumenary/" test below shows, so the
    // profile folder is made relative in the same way.
    std::string data_rel = fs::relative(data, dir_.path()).string();
    auto before = testing::tree_snapshot(dir_.path());
    Env env = env_;
    // The tool's folder goes first, so the word the exec runs resolves to the copy found above.
    env["PATH"] = tool->parent_path().string() + ":" + env["PATH"];
    // No traffic leaves the machine for what the test asks.
    env["DISABLE_TELEMETRY"] = "1";
    env["DISABLE_AUTOUPDATER"] = "1";
    env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    Direct d = run_direct({"exec", p["id"], "--", c.tool, "mcp", "add", "lumenary-probe", "--", "true"}, env,
                          dir_.path().string());
    ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
    EXPECT_EQ(WEXITSTATUS(d.status), 0) << d.out << d.err;
    fs::path isolation = data / (c.kind == "claude-cli" ? "claude-home" : "codex-home");
    EXPECT_TRUE(contains(read_text(isolation / c.written), "lumenary-probe"));
    auto after = testing::tree_snapshot(dir_.path());
    // Every path that is new or changed must lie inside the profile's folder or in Lumenary's
    // store. Paths that disappeared are not checked.
    for (const auto& [path, facts] : after) {
      auto was = before.find(path);
      if (was != before.end() && was->second == facts) continue;
      bool in_profile = path == data_rel || path.starts_with(data_rel + "/");
      // Lumenary's own store records the launch.
      bool own_store = path.starts_with("data/Lumenary/") && !path.starts_with("data/Lumenary/Profiles/");
      EXPECT_TRUE(in_profile || own_store) << c.tool << " wrote " << path;
    }
  }
  // Skipped only when neither tool ran, so one installed tool is enough for a result.
  if (ran == 0) GTEST_SKIP() << "neither claude nor codex is installed (scripts/bootstrap.sh installs them)";
}

TEST_F(Verbs, BindChoosesTheProfileForExecAndShellBelowIt) {
  OJson work = create("claude-cli", "Work");
  OJson other = create("codex-cli", "Other");
  fs::path project = dir_ / "project";
  fs::path deep = project / "src" / "deep";
  fs::create_directories(deep);
  CliRun bound = run({"bind", "work"}, {}, project.string());
  ASSERT_EQ(bound.exit_code, 0) << bound.err;
  // The bind file holds the profile's id followed by a newline.
  EXPECT_EQ(read_text(project / ".lumenary-profile"), work["id"].get<std::string>() + "\n");

  fs::path tool = stand_in(dir_ / "tool");
  struct Case {
    std::string label;
    std::vector<std::string> words;
    Env extra;
    std::string profile;
  } cases[] = {
      {"exec in a sub-folder", {"exec", "--", tool.string()}, {}, work["id"]},
      {"a name wins over the file", {"exec", "other", "--", tool.string()}, {}, other["id"]},
      {"shell", {"shell"}, {{"SHELL", tool.string()}}, work["id"]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Env env = env_;
    for (const auto& [k, v] : c.extra) env[k] = v;
    // Run two folders below the bound one, so the bind file must be found by walking upward.
    Direct d = run_direct(c.words, env, deep.string());
    ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
    EXPECT_EQ(WEXITSTATUS(d.status), 0) << d.err;
    auto f = fields(d.out);
    EXPECT_EQ(f["pid"], std::to_string(d.pid));
    EXPECT_EQ(f["profile"], c.profile);
    // Only when the bind file decides the profile does standard error name it; a name given on the
    // command line prints no such line.
    if (c.profile == work["id"]) {
      EXPECT_TRUE(contains(d.err, "[lumenary] profile from " + (project / ".lumenary-profile").string()))
          << d.err;
    }
  }
  // No file above: a usage error naming it.
  CliRun lost = run({"exec", "--", tool.string()}, {}, dir_.path().string());
  EXPECT_EQ(lost.exit_code, 2);
  EXPECT_TRUE(contains(lost.err, ".lumenary-profile")) << lost.err;
}

TEST_F(Verbs, ShellIsTheUsersShellInTheProfile) {
  OJson p = create("codex-cli", "Work");
  // $SHELL unset: /bin/sh, here fed a script on standard input.
  Env env = env_;
  // An empty SHELL falls back to /bin/sh, which exits 0 at once because run_direct gives it
  // /dev/null on standard input.
  env["SHELL"] = "";
  Direct d = run_direct({"shell", "work"}, env, "");
  ASSERT_TRUE(WIFEXITED(d.status)) << d.err;
  EXPECT_EQ(WEXITSTATUS(d.status), 0) << d.err;  // /bin/sh read /dev/null and ended
  EXPECT_TRUE(contains(d.err, "entering Work")) << d.err;
  fs::path tool = stand_in(dir_ / "fake-shell");
  env["SHELL"] = tool.string();
  Direct s = run_direct({"shell", "work"}, env, "");
  auto f = fields(s.out);
  EXPECT_EQ(f["pid"], std::to_string(s.pid));
  EXPECT_EQ(f["codex"], p["dataDir"].get<std::string>() + "/codex-home");
  EXPECT_EQ(f["profile"], p["id"]);
}

TEST_F(Verbs, EnvPrintsAssignmentsEachShellReadsBack) {
  // A quote, double quotes and $HOME in the name test that each shell's output is quoted so it
  // evaluates to exactly this text.
  OJson p = create("claude-cli", "Name's \"odd\" $HOME");
  std::string config = p["dataDir"].get<std::string>() + "/claude-home";
  struct Case {
    std::string shell;
    std::string program;
    std::string print;
  } cases[] = {
      {"bash", "/bin/bash", "printf '%s|%s' \"$CLAUDE_CONFIG_DIR\" \"$LUMENARY_PROFILE\""},
      {"zsh", "/usr/bin/zsh", "printf '%s|%s' \"$CLAUDE_CONFIG_DIR\" \"$LUMENARY_PROFILE\""},
      {"fish", "/usr/bin/fish", "printf '%s|%s' \"$CLAUDE_CONFIG_DIR\" \"$LUMENARY_PROFILE\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    if (!fs::exists(c.program)) {
      std::cout << "[ SKIPPED ] " << c.program << " is not installed\n";
      continue;
    }
    CliRun set = run({"env", "name's", "--shell", c.shell});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    CliRun unset = run({"env", "name's", "--shell", c.shell, "--unset"});
    ASSERT_EQ(unset.exit_code, 0) << unset.err;
    std::string eval = c.shell == "fish" ? "eval (" : "eval \"$(";
    // fish splits command output into lines; `string collect` joins it back into one argument for
    // eval.
    std::string close = c.shell == "fish" ? " | string collect)" : ")\"";
    // Sets, prints, prints a newline, unsets and prints again, giving "CONFIG|ID\n" then "|" with
    // both variables gone.
    std::string script = eval + "'" + cli() + "' env \"name's\" --shell " + c.shell + close + "; " + c.print +
                         "; echo; " + eval + "'" + cli() + "' env \"name's\" --shell " + c.shell +
                         " --unset" + close + "; " + c.print;
    std::vector<std::string> argv = {c.program, "-c", script};
    SpawnOptions options;
    for (const auto& [k, v] : env_) options.env.emplace_back(k, v);
    // The shell starts with CLAUDE_CONFIG_DIR=/before. The expected final "|" shows --unset
    // removes the variable rather than restoring /before.
    options.env.emplace_back("CLAUDE_CONFIG_DIR", "/before");
    auto r = run_captured(argv, options);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->out, config + "|" + p["id"].get<std::string>() + "\n|") << r->err;
  }
  // The folder the variable names exists, so the tool finds it.
  EXPECT_TRUE(fs::is_directory(config));
}

// ---- current ----

TEST_F(Verbs, CurrentNamesTheProfileOfThisEnvironment) {
  OJson claude = create("claude-cli", "Mine");
  OJson codex = create("codex-cli", "Other");
  std::string config = claude["dataDir"].get<std::string>() + "/claude-home";
  struct Case {
    std::string label;
    Env env;
    int status;
    std::string out;
  } cases[] = {
      {"marked", {{"LUMENARY_PROFILE", claude["id"]}}, 0, "Mine\n"},
      {"mark wins over a variable",
       {{"LUMENARY_PROFILE", codex["id"]}, {"CLAUDE_CONFIG_DIR", config}},
       0,
       "Other\n"},
      {"by its variable", {{"CLAUDE_CONFIG_DIR", config}}, 0, "Mine\n"},
      {"variable with a trailing slash", {{"CLAUDE_CONFIG_DIR", config + "/"}}, 0, "Mine\n"},
      {"by the other kind's variable",
       {{"CODEX_HOME", codex["dataDir"].get<std::string>() + "/codex-home"}},
       0,
       "Other\n"},
      {"a variable leading elsewhere", {{"CLAUDE_CONFIG_DIR", "/elsewhere"}}, 1, ""},
      {"the other kind's folder in the wrong variable", {{"CODEX_HOME", config}}, 1, ""},
      {"a deleted profile's mark", {{"LUMENARY_PROFILE", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"}}, 1, ""},
      {"nothing", {}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CliRun r = run({"current"}, c.env);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Every case, misses included, leaves standard error empty; a miss shows only in status 1.
    EXPECT_EQ(r.err, "");
  }
  CliRun json = run({"current", "--json"}, {{"LUMENARY_PROFILE", codex["id"]}});
  ASSERT_EQ(json.exit_code, 0);
  OJson profile = OJson::parse(json.out);
  EXPECT_EQ(profile["id"], codex["id"]);
  EXPECT_EQ(profile["dataDir"], codex["dataDir"]);
  // list --json gives ten keys; current gives eight.
  EXPECT_EQ(profile.size(), 8u);  // the stored profile's keys
}

TEST_F(Verbs, CurrentOnlyReads) {
  // No store yet: nothing is made, not even the data folder.
  CliRun r = run({"current"}, {{"LUMENARY_PROFILE", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"}});
  EXPECT_EQ(r.exit_code, 1);
  // A miss with no store creates no data folder at all.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Lumenary"));
}

// ---- the other verbs over their commands ----

TEST_F(Verbs, SizePurgeWrapperAndApps) {
  OJson p = create("claude-cli", "Work");
  create("codex-cli", "Other");
  // A 4096-byte file, so the size reported is not zero.
  testing::sized_file(fs::path(p["dataDir"].get<std::string>()) / "claude-home" / "notes", 4096);
  CliRun one = run({"size", "work", "--json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  OJson size = OJson::parse(one.out);
  EXPECT_EQ(size["id"], p["id"]);
  EXPECT_EQ(
      size["total"],
      OJson::parse(run({"call", "profile_data_size", dump_compact(OJson{{"id", p["id"]}})}).out)["total"]);
  CliRun all = run({"size", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(OJson::parse(all.out).size(), 2u);
  CliRun table = run({"size"});
  EXPECT_TRUE(contains(table.out, "Work")) << table.out;
  EXPECT_TRUE(contains(table.out, "Other"));

  CliRun purge = run({"purge", "work", "--json"});
  ASSERT_EQ(purge.exit_code, 0) << purge.err;
  EXPECT_EQ(OJson::parse(purge.out)["profileName"], "Work");
  CliRun purge_all = run({"purge", "--all"});
  EXPECT_EQ(purge_all.exit_code, 0) << purge_all.err;
  EXPECT_TRUE(purge_all.out.starts_with("Freed ")) << purge_all.out;

  // No tool installed: the command's own error, status 1, nothing on standard output.
  CliRun wrapper = run({"wrapper", "work"});
  EXPECT_EQ(wrapper.exit_code, 1);
  EXPECT_EQ(wrapper.out, "");
  EXPECT_TRUE(wrapper.err.starts_with("lumenary: ")) << wrapper.err;

  // A fixed version line: the apps list shows what `claude --version` prints.
  write_script(bin() / "claude", "echo '1.2.3 (Claude Code)'\n");
  CliRun made = run({"wrapper", "work"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The output is a folder path plus a newline; dropping the last character leaves the path.
  EXPECT_TRUE(fs::is_directory(made.out.substr(0, made.out.size() - 1))) << made.out;

  CliRun apps = run({"apps", "--json"});
  ASSERT_EQ(apps.exit_code, 0) << apps.err;
  EXPECT_EQ(OJson::parse(apps.out), OJson::parse(run({"call", "list_installed_apps"}).out));
  bool listed = false;
  for (const OJson& app : OJson::parse(apps.out)) listed = listed || app["kind"] == "claude-cli";
  EXPECT_TRUE(listed);
  CliRun apps_table = run({"apps"});
  EXPECT_TRUE(contains(apps_table.out, (bin() / "claude").string())) << apps_table.out;
  EXPECT_TRUE(contains(apps_table.out, "1.2.3 (Claude Code)")) << apps_table.out;
}

TEST_F(Verbs, ResetLoginMovesTheDataAside) {
  OJson p = create("codex-cli", "Work");
  fs::path data = p["dataDir"].get<std::string>();
  write_text(data / "codex-home" / "auth.json", "{}");
  CliRun r = run({"reset-login", "work", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  OJson reply = OJson::parse(r.out);
  // The returned backup folder holds the moved codex-home with auth.json, and the live folder no
  // longer has it.
  EXPECT_TRUE(fs::exists(fs::path(reply["backupPath"].get<std::string>()) / "codex-home" / "auth.json"));
  EXPECT_FALSE(fs::exists(data / "codex-home" / "auth.json"));
}

// ---- profile data: archives, sign-in backups, disk use ----

TEST_F(Verbs, ExportThenImportMakesASecondProfile) {
  OJson p = create("claude-cli", "Work");
  fs::path data = p["dataDir"].get<std::string>();
  write_text(data / "claude-home" / "settings.json", "{\"theme\":\"dark\"}");
  struct Case {
    std::string label;
    std::vector<std::string> flags;  // after `export Work PATH`
    bool with_data;
    std::string imported_name;
  } cases[] = {
      {"with its data", {}, true, "Work (2)"},
      {"without its data, as JSON", {"--no-data", "--json"}, false, "Work (3)"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A path relative to the working folder, as a shell gives it.
    const std::string file = "work-" + std::to_string(round++) + ".lumenary";
    std::vector<std::string> words = {"export", "Work", file};
    words.insert(words.end(), c.flags.begin(), c.flags.end());
    CliRun exported = run(words, {}, dir_.path().string());
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    fs::path archive = dir_.path() / file;
    ASSERT_TRUE(fs::is_regular_file(archive));
    // Only the second case has two flags and asks for JSON.
    if (c.flags.size() > 1) {
      OJson reply = OJson::parse(exported.out);
      EXPECT_EQ(reply["path"], archive.string());
      EXPECT_EQ(reply["archiveBytes"], fs::file_size(archive));
    } else {
      EXPECT_TRUE(exported.out.starts_with("Exported Work to " + archive.string())) << exported.out;
    }
    // Standard error is no terminal: no progress line.
    EXPECT_EQ(exported.err, "");

    CliRun imported = run({"import", archive.string(), "--json"});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
    OJson made = OJson::parse(imported.out)["profile"];
    // Imports take the next free numbered name: Work (2), Work (3), then Work (4) for the plain
    // import after the loop.
    EXPECT_EQ(made["name"], c.imported_name);
    EXPECT_EQ(made["appKind"], "claude-cli");
    EXPECT_NE(made["id"], p["id"]);
    bool listed = false;
    for (const OJson& q : profiles())
      listed = listed || (q["id"] == made["id"] && q["name"] == c.imported_name);
    EXPECT_TRUE(listed);
    fs::path copy = fs::path(made["dataDir"].get<std::string>()) / "claude-home" / "settings.json";
    // With --no-data the new profile gets no copy of settings.json.
    EXPECT_EQ(fs::exists(copy), c.with_data);
    if (c.with_data) {
      EXPECT_EQ(read_text(copy), "{\"theme\":\"dark\"}");
    }
  }
  // The plain form names the new profile.
  CliRun plain = run({"import", (dir_.path() / "work-0.lumenary").string()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(plain.out.starts_with("Imported Work (4) (claude-cli) into ")) << plain.out;
}

TEST_F(Verbs, DataVerbRefusalsChangeNothing) {
  OJson p = create("codex-cli", "Work");
  write_text(fs::path(p["dataDir"].get<std::string>()) / "codex-home" / "auth.json", "{}");
  // An archive path that never exists, used to check that import does not create it.
  const std::string missing = (dir_.path() / "nowhere.lumenary").string();
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"export", "nobody", (dir_.path() / "x.lumenary").string()}, 2, "no profile fits `nobody`"},
      {{"export", "Work"}, 2, "needs a profile NAME and a PATH"},
      {{"export", "Work", (dir_.path() / "no-folder" / "x.lumenary").string()}, 1, ""},
      {{"import", missing}, 1, "no archive at " + missing},
      {{"import"}, 2, "needs an archive PATH"},
      {{"backups", "nobody"}, 2, "no profile fits `nobody`"},
      {{"backups", "nobody", "--json"}, 2, "no profile fits `nobody`"},
      {{"restore", "nobody", "x"}, 2, "no profile fits `nobody`"},
      {{"restore", "Work"}, 2, "needs a profile NAME and a BACKUP"},
      {{"restore", "Work", "not-a-backup"}, 1, "backup not found: not-a-backup"},
      {{"storage", "extra"}, 2, "too many arguments"},
      {{"export", "Work", "x", "--data"}, 2, "unknown option --data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    std::string before = store_text();
    CliRun r = run(c.words, {}, dir_.path().string());
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("lumenary: ")) << r.err;
    if (!c.err.empty()) {
      EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    }
    EXPECT_EQ(store_text(), before) << "a refused verb changed the store";
  }
  // Refused exports leave no archive behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.lumenary"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(profiles().size(), 1u);
  // The refused restore left the live sign-in data in place.
  EXPECT_TRUE(fs::exists(fs::path(p["dataDir"].get<std::string>()) / "codex-home" / "auth.json"));
}

TEST_F(Verbs, BackupsRestoreAndStorage) {
  OJson p = create("codex-cli", "Work");
  create("claude-cli", "Other");
  fs::path data = p["dataDir"].get<std::string>();
  write_text(data / "codex-home" / "auth.json", "{\"account\":\"first\"}");

  CliRun none = run({"backups", "Work"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "Work has no sign-in backups.\n");
  CliRun empty = run({"backups", "Work", "--json"});
  EXPECT_EQ(OJson::parse(empty.out), OJson::array());

  // reset-login moves the "first" sign-in aside as the only backup; "second" is then written as
  // the live one.
  ASSERT_EQ(run({"reset-login", "Work"}).exit_code, 0);
  write_text(data / "codex-home" / "auth.json", "{\"account\":\"second\"}");

  CliRun listed = run({"backups", "work", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  OJson backups = OJson::parse(listed.out);
  ASSERT_EQ(backups.size(), 1u) << listed.out;
  EXPECT_EQ(backups,
            OJson::parse(run({"call", "list_login_backups", dump_compact(OJson{{"id", p["id"]}})}).out));
  const std::string name = backups[0]["name"];
  EXPECT_TRUE(backups[0]["date"].is_string());
  EXPECT_TRUE(backups[0]["size"].is_number_unsigned());
  EXPECT_GT(backups[0]["size"].get<uint64_t>(), 0u);

  CliRun table = run({"backups", "Work"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("NAME")) << table.out;
  EXPECT_TRUE(contains(table.out, name)) << table.out;
  EXPECT_TRUE(contains(table.out, backups[0]["date"].get<std::string>())) << table.out;

  CliRun storage = run({"storage", "--json"});
  ASSERT_EQ(storage.exit_code, 0) << storage.err;
  EXPECT_EQ(storage.err, "");
  OJson report = OJson::parse(storage.out);
  ASSERT_EQ(report["profiles"].size(), 2u);
  uint64_t sum = 0;
  for (const OJson& q : report["profiles"]) {
    EXPECT_TRUE(q["total"].is_number_unsigned());
    EXPECT_TRUE(q["purgeable"].is_number_unsigned());
    sum += q["total"].get<uint64_t>();
  }
  EXPECT_EQ(report["profilesTotal"], sum);
  ASSERT_EQ(report["backups"].size(), 1u);
  EXPECT_EQ(report["backups"][0]["name"], name);
  // The grand total is the sum of the profile totals plus the total of the backups.
  EXPECT_EQ(report["total"], sum + report["backupsTotal"].get<uint64_t>());

  CliRun people = run({"storage"});
  ASSERT_EQ(people.exit_code, 0) << people.err;
  EXPECT_TRUE(people.out.starts_with("NAME")) << people.out;
  EXPECT_TRUE(contains(people.out, "\nWork ")) << people.out;
  EXPECT_TRUE(contains(people.out, "\nOther ")) << people.out;
  EXPECT_TRUE(contains(people.out, "Sign-in backups (1)")) << people.out;
  EXPECT_TRUE(contains(people.out, "\nTotal ")) << people.out;
  EXPECT_TRUE(contains(people.out, format_size(report["total"].get<uint64_t>()))) << people.out;

  CliRun restored = run({"restore", "Work", name});
  ASSERT_EQ(restored.exit_code, 0) << restored.err;
  EXPECT_EQ(restored.out, "Restored " + name + " into Work\n");
  EXPECT_EQ(read_text(data / "codex-home" / "auth.json"), "{\"account\":\"first\"}");
  // The data it replaced became the one backup now.
  OJson after = OJson::parse(run({"backups", "Work", "--json"}).out);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0]["name"], name);
}

TEST_F(Verbs, ProgressShowsOnlyOnATerminal) {
  OJson p = create("claude-cli", "Work");
  write_text(fs::path(p["dataDir"].get<std::string>()) / "claude-home" / "notes", "some data");
  const std::string archive = (dir_.path() / "work.lumenary").string();
  std::string shown = output_on_terminal({"export", "Work", archive}, env_);
  // "\r\033[K" returns to the start of the line and erases it, so each progress update overwrites
  // the last.
  EXPECT_TRUE(contains(shown, "\r\033[KExporting Work: ")) << shown;
  // The line is taken away before the result.
  EXPECT_TRUE(contains(shown, "\r\033[KExported Work to " + archive)) << shown;
  std::string storage = output_on_terminal({"storage"}, env_);
  EXPECT_TRUE(contains(storage, "\r\033[KMeasuring: ")) << storage;
}

// ---- help, version, manual ----

TEST_F(Verbs, HelpVersionAndTheManualPageAgree) {
  CliRun version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("lumenary ")) << version.out;
  CliRun help = run({"help"});
  ASSERT_EQ(help.exit_code, 0);
  EXPECT_EQ(run({"--help"}).out, help.out);
  fs::path manual = fs::path(cli()).parent_path().parent_path() / "man" / "man1" / "lumenary.1";
  ASSERT_TRUE(fs::exists(manual)) << manual;
  std::string page = read_text(manual);
  // Man pages write a hyphen as "\-", so "\-\-json" becomes "--json" before comparing with the
  // help text.
  std::string plain_page;  // roff's "\-" read as "-"
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') continue;
    plain_page += page[i];
  }
  const std::vector<std::string> verbs = {"list", "new",        "rename", "color", "delete",      "launch",
                                          "stop", "restart",    "size",   "purge", "reset-login", "wrapper",
                                          "apps", "exec",       "shell",  "env",   "current",     "bind",
                                          "help", "completion", "call",   "serve"};
  for (const std::string& verb : verbs) {
    SCOPED_TRACE(verb);
    // The general help lists each verb on its own line, indented two spaces and followed by a
    // space.
    EXPECT_TRUE(contains(help.out, "\n  " + verb + " ")) << help.out;
    CliRun one = run({"help", verb});
    ASSERT_EQ(one.exit_code, 0);
    // The usage line of `help VERB` is the manual's heading of that verb.
    std::string usage = one.out.substr(0, one.out.find('\n'));
    ASSERT_TRUE(usage.starts_with("Usage: lumenary " + verb)) << usage;
    // substr(7) drops "Usage: ", so "Usage: lumenary list ..." must appear in the page as ".B
    // lumenary list ...".
    EXPECT_TRUE(contains(plain_page, ".B " + usage.substr(7) + "\n")) << usage;
    // `call` and `serve` keep their own parser's help.
    if (verb != "call" && verb != "serve") {
      EXPECT_EQ(run({verb, "--help"}).out, one.out);
    }
  }
  // Rendered only where man is installed; a page that renders to text with the verbs in it is well
  // formed.
  if (fs::exists("/usr/bin/man")) {
    auto rendered = run_captured({"/usr/bin/man", "-l", "-P", "cat", manual.string()}, {});
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->exit_code, 0) << rendered->err;
    EXPECT_TRUE(contains(rendered->out, "reset-login")) << rendered->out;
  }
}

// ---- completion in real shells ----

class Completion : public Verbs {
 protected:
  void SetUp() override {
    Verbs::SetUp();
    // The link puts `lumenary` on PATH, so a script that runs the program by that name reaches the
    // program under test.
    fs::create_symlink(cli(), bin() / "lumenary");
    create("claude-cli", "My Profile");
    create("codex-cli", "Other");
    script_ = dir_ / "script";
  }

  // The completion script of `shell` in a file.
  fs::path script(const std::string& shell) {
    // Each call overwrites the same file.
    CliRun r = run({"completion", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    write_text(script_, r.out);
    return script_;
  }

  // Runs the shell with env_ only, so PATH is the one SetUp built.
  std::string in_shell(const std::string& program, const std::string& text) {
    std::vector<std::string> argv = {program, "-c", text};
    SpawnOptions options;
    for (const auto& [k, v] : env_) options.env.emplace_back(k, v);
    auto r = run_captured(argv, options);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->err;
    return r->out;
  }

  fs::path script_;
};

struct Line {
  std::vector<std::string> words;  // the last one is the word being completed
  std::string expected;            // one candidate, exactly as the shell offers it
  std::string absent;              // a candidate that must not be offered
};

const std::vector<Line>& lines_for(const std::string& shell) {
  static const std::map<std::string, std::vector<Line>> lines = {
      {"bash",
       {{{"lumenary", "la"}, "launch", "list"},
        {{"lumenary", "launch", "My"}, "My\\ Profile", "Other"},
        {{"lumenary", "launch", "My\\ P"}, "My\\ Profile", ""},
        {{"lumenary", "new", "claude-"}, "claude-cli", "codex"},
        {{"lumenary", "list", "--kind", "cod"}, "codex-cli", "claude"},
        {{"lumenary", "color", "Other", "gr"}, "green", "gray2"},
        {{"lumenary", "new", "codex", "Name", "--color", "pu"}, "purple", ""},
        {{"lumenary", "list", "--j"}, "--json", "--kind"},
        {{"lumenary", "completion", "z"}, "zsh", "bash"},
        {{"lumenary", "help", "res"}, "restart", "list"}}},
      {"zsh",
       {{{"lumenary", "la"}, "launch", ""},
        {{"lumenary", "launch", "My"}, "My Profile", ""},
        {{"lumenary", "new", ""}, "claude-cli", "My Profile"},
        {{"lumenary", "list", "--kind", ""}, "codex-cli", "My Profile"},
        {{"lumenary", "color", "Other", ""}, "green", "codex"},
        {{"lumenary", "rename", ""}, "Other", "claude"},
        {{"lumenary", "rename", "Other", ""}, "", "Other"}}},
      {"fish",
       {{{"lumenary", "la"}, "launch", "list"},
        {{"lumenary", "launch", "My"}, "My Profile", "Other"},
        {{"lumenary", "new", "claude-"}, "claude-cli", "codex"},
        {{"lumenary", "list", "--kind", "cod"}, "codex-cli", "claude"},
        {{"lumenary", "color", "Other", "gr"}, "green", ""},
        {{"lumenary", "list", "--j"}, "--json", ""},
        {{"lumenary", "exec", "Other", "--", "ech"}, "echo", ""}}},
  };
  // at() throws for a shell with no lines.
  return lines.at(shell);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  // Only newline-terminated lines are kept; a final piece without a newline is dropped.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

bool offered(const std::vector<std::string>& candidates, const std::string& word) {
  return std::find(candidates.begin(), candidates.end(), word) != candidates.end();
}

// The scripts installed beside the program are the ones the program prints.
TEST_F(Completion, InstalledScriptsAreWhatTheProgramPrints) {
  // Two levels up from the program, so the program is expected in a bin folder beside docs.
  const fs::path docs = fs::path(cli()).parent_path().parent_path() / "docs";
  const std::pair<std::string, std::string> files[] = {
      {"bash", "lumenary.bash"}, {"zsh", "_lumenary"}, {"fish", "lumenary.fish"}};
  for (const auto& [shell, file] : files) {
    SCOPED_TRACE(shell);
    ASSERT_TRUE(fs::exists(docs / file)) << docs / file;
    CliRun printed = run({"completion", shell});
    ASSERT_EQ(printed.exit_code, 0);
    EXPECT_EQ(read_text(docs / file), printed.out);
  }
}

TEST_F(Completion, Bash) {
  fs::path file = script("bash");
  for (const Line& line : lines_for("bash")) {
    SCOPED_TRACE(line.words.back());
    std::string words;
    for (const std::string& w : line.words) words += " " + shell_quote(w);
    // Sets what bash sets before calling a completion function. COMP_CWORD is zero-based:
    // {"lumenary", "la"} gives 1.
    std::string text = "source '" + file.string() + "'\nCOMP_WORDS=(" + words +
                       ")\nCOMP_CWORD=" + std::to_string(line.words.size() - 1) +
                       "\n_lumenary\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    auto candidates = split_lines(in_shell("/bin/bash", text));
    EXPECT_TRUE(offered(candidates, line.expected)) << ::testing::PrintToString(candidates);
    if (!line.absent.empty()) {
      EXPECT_FALSE(offered(candidates, line.absent)) << line.absent;
    }
  }
}

TEST_F(Completion, Zsh) {
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  fs::path file = script("zsh");
  for (const Line& line : lines_for("zsh")) {
    SCOPED_TRACE(line.words.back());
    std::string words;
    for (const std::string& w : line.words) words += " " + shell_quote(w);
    // compadd is a builtin of the completion system only; this one prints what it is given.
    std::string text = "source '" + file.string() +
                       "'\ncompadd() { while [[ $1 != -- ]]; do shift; done; shift; print -rl -- \"$@\"; }\n"
                       "words=(" +
                       words + ")\nCURRENT=" + std::to_string(line.words.size()) + "\n_lumenary\n";
    auto candidates = split_lines(in_shell("/usr/bin/zsh", text));
    if (!line.expected.empty()) {
      EXPECT_TRUE(offered(candidates, line.expected)) << ::testing::PrintToString(candidates);
    }
    if (!line.absent.empty()) {
      EXPECT_FALSE(offered(candidates, line.absent)) << line.absent;
    }
  }
}

TEST_F(Completion, Fish) {
  if (!fs::exists("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  fs::path file = script("fish");
  for (const Line& line : lines_for("fish")) {
    SCOPED_TRACE(line.words.back());
    std::string command_line;
    for (const std::string& w : line.words) command_line += (command_line.empty() ? "" : " ") + w;
    // complete -C completes the command line as fish would; the words are joined with spaces and
    // not quoted.
    std::string text = "source '" + file.string() + "'; complete -C'" + command_line + "'";
    std::vector<std::string> candidates;
    // A candidate may carry a description after a tab.
    for (const std::string& c : split_lines(in_shell("/usr/bin/fish", text)))
      candidates.push_back(c.substr(0, c.find('\t')));
    EXPECT_TRUE(offered(candidates, line.expected)) << ::testing::PrintToString(candidates);
    if (!line.absent.empty()) {
      EXPECT_FALSE(offered(candidates, line.absent)) << line.absent;
    }
  }
}

}  // namespace
}  // namespace lumenary
