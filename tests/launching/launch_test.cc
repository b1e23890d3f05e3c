// Launching, restarting and resetting profiles with real processes: a fake terminal, a fake
// `codex` and a fake Claude.app, all driven through `lumenary call` on a temporary home.
#include <gtest/gtest.h>

#include <ctime>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "core/shell_quote.h"
#include "launching/launch_ops.h"
#include "maintenance/login_reset.h"
#include "process/process_table.h"
#include "store/storage_paths.h"
#include "support/core.h"
#include "support/launch_support.h"
#include "support/sandbox.h"
#include "system_ui/terminal.h"

namespace lumenary {
namespace {

using testing::call_ok;
using testing::calls_in;
using testing::pids_mentioning;
using testing::run_cli;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::write_text;

// Builds the one-word JSON argument for commands that take a profile id and a working directory.
// Passing nullptr gives JSON null, and "" is passed through as an empty string.
std::string id_args(const std::string& id, const OJson& working_dir) {
  OJson o = OJson::object();
  o["id"] = id;
  o["workingDirectory"] = working_dir;
  return dump_compact(o);
}

// A home with a fake terminal that runs its command line, a fake `codex` that records its
// isolation and folder and then sleeps as "codex", and a fake Claude.app.
class LinuxLaunch : public ::testing::Test {
 protected:
  // The data folder name is a parameter so that ApostropheLaunch can put a quote character into
  // every profile path.
  explicit LinuxLaunch(const std::string& share_name = "share")
      : core_(Platform::linux_flavor(), {.home = "home", .data = share_name}) {
    // The fake bin folder comes first on PATH, so the fake tools win over anything installed, and
    // TERMINAL names the fake terminal.
    core_.extra_env = {{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"},
                       {"TERMINAL", (dir_ / "bin" / "fake-terminal").string()}};
  }

  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls" / "codex");
    std::string codex_calls = (dir_ / "calls" / "codex").string();
    // The fake command-line tool answers --version directly. Otherwise it writes its CODEX_HOME
    // and PWD to a hidden temporary file and renames it into place, so a reader never sees a
    // half-written record. exec -a then keeps a long-lived process under the tool's name for the
    // running check.
    write_script(dir_ / "bin" / "codex",
                 "if [ \"${1:-}\" = --version ]; then echo 'codex-cli 0.0.1'; exit 0; fi\n"
                 "tmp=\"" +
                     codex_calls +
                     "/.call-$$\"\n"
                     "printf 'CODEX_HOME=%s\\nPWD=%s\\n' \"$CODEX_HOME\" \"$PWD\" > \"$tmp\"\n"
                     "mv \"$tmp\" \"" +
                     codex_calls +
                     "/$(date +%s%N)-$$\"\n"
                     "exec -a \"$0\" sleep 1000\n");
    // Records its words, then runs `bash -c LINE` as a terminal window would.
    fs::create_directories(dir_ / "calls" / "terminal");
    std::string term_calls = (dir_ / "calls" / "terminal").string();
    // The fake terminal records its words the same way, drops a leading -e and execs the rest, so
    // `-e bash -c LINE` really runs LINE.
    write_script(dir_ / "bin" / "fake-terminal", "tmp=\"" + term_calls +
                                                     "/.call-$$\"\n"
                                                     "printf '%s\\n' \"$@\" > \"$tmp\"\n"
                                                     "mv \"$tmp\" \"" +
                                                     term_calls +
                                                     "/$(date +%s%N)-$$\"\n"
                                                     "[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
    // The fake desktop app is placed under the test home's Applications folder, and its call
    // records go to calls/claude.
    testing::fake_claude_app(dir_ / "home" / "Applications", dir_ / "calls" / "claude");
  }

  // The fakes end in a long sleep, so any process whose command line mentions the temporary folder
  // is killed to keep it from outliving the test.
  void TearDown() override { testing::kill_processes_mentioning(dir_.path().string()); }

  std::map<std::string, std::string> env() const { return core_.env(); }

  const StoragePaths& paths() const { return core_.paths(); }

  OJson create(const std::string& kind, const std::string& name) {
    OJson args = {{"args", {{"appKind", kind}, {"name", name}, {"color", "green"}}}};
    return call_ok({"call", "create_profile", dump_compact(args)}, env());
  }

  // Returns false both when the profile is not running and when the id is not listed at all.
  bool running(const std::string& id) {
    OJson list = call_ok({"call", "list_profiles"}, env());
    for (const OJson& p : list) {
      if (p["id"] == id) return p["isRunning"].get<bool>();
    }
    return false;
  }

  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    return calls_in(dir_ / "calls" / tool);
  }

  // Polls until at least n records exist; because records appear only after the rename, a counted
  // record is always complete.
  bool wait_calls(const std::string& tool, size_t n) {
    return wait_until([&] { return calls(tool).size() >= n; });
  }

  testing::TestCore core_;
  // This member is declared after core_ and so is initialised after it; swapping the two
  // declarations would bind it to an unconstructed object.
  const TempDir& dir_ = core_.dir();
};

TEST_F(LinuxLaunch, CodexCliRunsIsolatedInItsFolderThenStopsAndResets) {
  OJson profile = create("codex-cli", "Work");
  const std::string id = profile["id"], data = profile["dataDir"];
  const fs::path work = dir_ / "work folder";
  fs::create_directories(work);

  OJson launched = call_ok({"call", "launch_profile", id_args(id, work.string())}, env());
  const fs::path bundle = paths().wrappers_root / "codex-cli" / "Codex CLI - Work.app";
  EXPECT_EQ(launched["wrapperPath"], bundle.string());
  EXPECT_EQ(launched["alreadyRunning"], false);
  EXPECT_EQ(launched["info"]["executablePath"], (dir_ / "bin" / "codex").string());
  EXPECT_EQ(launched["profile"]["generatedAppPath"], bundle.string());
  EXPECT_TRUE(launched["profile"]["lastLaunchedAt"].is_string());
  std::vector<std::string> keys;
  for (const auto& [key, value] : launched.items()) keys.push_back(key);
  // Pins the order of the reply's top-level keys, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"info", "wrapperPath", "profile", "alreadyRunning"}));

  ASSERT_TRUE(wait_calls("codex", 1));
  // The tool saw a CODEX_HOME inside the profile's data folder and started in the chosen work
  // folder.
  EXPECT_EQ(calls("codex")[0],
            (std::vector<std::string>{"CODEX_HOME=" + data + "/codex-home", "PWD=" + work.string()}));
  const auto terminal_calls = calls("terminal");
  ASSERT_EQ(terminal_calls.size(), 1u);
  const std::vector<std::string>& words = terminal_calls[0];
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 3),
            (std::vector<std::string>{"-e", "bash", "-c"}));
  // The start script with the chosen folder, held open when it fails.
  EXPECT_NE(words[3].find(shell_quote((bundle / "Contents/Resources/profile-launch.sh").string()) + " " +
                          shell_quote(work.string()) + "; status=$?"),
            std::string::npos)
      << words[3];
  EXPECT_TRUE(wait_until([&] { return running(id); }));

  auto stopped = run_cli({"call", "stop_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  // The command prints the JSON value 1 on stdout.
  EXPECT_EQ(stopped.out, "1\n");
  EXPECT_FALSE(running(id));

  const fs::path kind_backups = paths().backups_root / "codex-cli";
  // Taking the time before and after the call brackets the second used in the backup name, even
  // when the clock ticks during the reset.
  std::time_t before = std::time(nullptr);
  OJson reset = call_ok({"call", "reset_profile_login", id_args(id, nullptr)}, env());
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(reset["backupPath"].is_string()) << reset;
  const fs::path backup = reset["backupPath"].get<std::string>();
  bool named = false;
  for (std::time_t t = before; t <= after; ++t) {
    named = named || backup == kind_backups / (id + "-" + backup_timestamp(t));
  }
  EXPECT_TRUE(named) << backup;
  EXPECT_TRUE(fs::is_directory(backup / "codex-home"));
  EXPECT_TRUE(fs::is_directory(data));
  // The reset moves the data out into the backup but keeps the data folder itself, now empty.
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(reset["profile"]["lastLaunchedAt"].is_null());
  EXPECT_EQ(reset["profile"]["generatedAppPath"], bundle.string());

  // Whatever second the next reset falls in, its first name is taken.
  std::time_t now = std::time(nullptr);
  // Names are pre-created for every second from one before now to ten after. Whichever second the
  // reset falls in, the plain name exists, so the reply must carry the "-2" form; this holds only
  // if the call finishes within that window.
  for (std::time_t t = now - 1; t <= now + 10; ++t) {
    fs::create_directories(kind_backups / (id + "-" + backup_timestamp(t)));
  }
  OJson second = call_ok({"call", "reset_profile_login", id_args(id, nullptr)}, env());
  const std::string second_path = second["backupPath"];
  EXPECT_TRUE(second_path.ends_with("-2")) << second_path;
  // The data folder was already empty after the first reset, so the second backup holds nothing.
  EXPECT_TRUE(fs::is_empty(second_path));
}

// A missing folder gives an io error and a regular file gives the not-a-folder text, for the
// desktop kind as well. Each exits with 1 before anything is started.
TEST_F(LinuxLaunch, WorkingFolderChecks) {
  const std::string cli = create("codex-cli", "Tool")["id"];
  const std::string desk = create("claude", "Desk")["id"];
  write_text(dir_ / "a-file", "x");
  struct Case {
    std::string id;
    std::string folder;
    std::string reply;
  } cases[] = {
      {cli, (dir_ / "missing").string(), "\"io error: No such file or directory (os error 2)\"\n"},
      {cli, (dir_ / "a-file").string(),
       "\"launch directory is not a folder: " + (dir_ / "a-file").string() + "\"\n"},
      {desk, (dir_ / "a-file").string(),
       "\"launch directory is not a folder: " + (dir_ / "a-file").string() + "\"\n"},
  };
  for (const Case& c : cases) {
    auto r = run_cli({"call", "launch_profile", id_args(c.id, c.folder)}, env());
    EXPECT_EQ(r.exit_code, 1) << c.folder;
    // A failure reply is a JSON string on stdout, followed by a newline.
    EXPECT_EQ(r.out, c.reply);
  }
  EXPECT_TRUE(calls("terminal").empty());
  EXPECT_TRUE(calls("claude").empty());

  // "" is no folder, like null: the launcher gets no folder argument.
  const std::string inner = shell_quote(
      (paths().wrappers_root / "codex-cli" / "Codex CLI - Tool.app/Contents/Resources/profile-launch.sh")
          .string());
  // The empty string and null must produce identical terminal lines, so both launches are compared
  // with one expected session.
  call_ok({"call", "launch_profile", id_args(cli, "")}, env());
  call_ok({"call", "launch_profile", id_args(cli, nullptr)}, env());
  ASSERT_TRUE(wait_calls("terminal", 2));
  // The title, then the start script with no folder argument, held open when it fails (not
  // when stopped), until a real key: focus and paste reports off, pending input drained,
  // escape sequences skipped.
  const std::string session = linux_session_command(
      inner +
          "; status=$?; case \"$status\" in 0|130|137|143) exit \"$status\" ;; esac; echo; "
          "echo \"Exited with status $status.\"; printf '\\033[?1004l\\033[?2004l'; "
          "while IFS= read -r -s -n 1 -t 0.1 _; do :; done; printf 'Press any key to close\u2026'; "
          "while IFS= read -r -s -n 1 key; do if [ \"$key\" = $'\\033' ] && IFS= read -r -s -n 1 -t 0.05 _; "
          "then while IFS= read -r -s -n 1 -t 0.05 _; do :; done; continue; fi; break; done; exit "
          "\"$status\"",
      "Tool");
  for (const auto& words : calls("terminal")) {
    EXPECT_EQ(words, (std::vector<std::string>{"-e", "bash", "-c", session}));
  }
  // The id is well formed but unknown, so the lookup fails with the not-found text rather than a
  // parse error.
  auto missing =
      run_cli({"call", "launch_profile", id_args("6f1b7a52-0c7e-4d55-9a53-0b9a3b0c7a11", nullptr)}, env());
  EXPECT_EQ(missing.out, "\"profile not found\"\n");
}

// Without a chooser (no zenity or kdialog, or no display), asking for the launch folder gives one
// fixed error the page can tell apart; the launch goes ahead with the folder given to it, which
// the profile remembers, and the next chooser opens there.
TEST_F(LinuxLaunch, WithoutAChooserTheFolderComesWithTheLaunchAndIsRemembered) {
  const OJson profile = create("codex-cli", "Work");
  const std::string id = profile["id"];
  auto listed = [&] {
    for (const OJson& p : call_ok({"call", "list_profiles"}, env())) {
      if (p["id"] == id) return p;
    }
    ADD_FAILURE() << "not listed";
    return OJson();
  };
  EXPECT_TRUE(listed()["lastFolder"].is_null());
  const OJson id_only = {{"id", id}};

  fs::create_directories(dir_ / "no-chooser");
  const fs::path chooser_log = dir_ / "zenity.log";
  // The fake chooser logs its arguments to chooser_log and prints a fixed folder as its choice.
  testing::fake_tool(dir_ / "chooser", "zenity", chooser_log, "/srv/chosen\n");
  // Builds an environment with PATH and DISPLAY replaced and WAYLAND_DISPLAY empty, so only
  // DISPLAY decides whether a display exists.
  auto with = [&](const fs::path& path, const std::string& display) {
    auto e = env();
    e["PATH"] = path.string();
    e["DISPLAY"] = display;
    e["WAYLAND_DISPLAY"] = "";
    return e;
  };
  // One pass has a display but no chooser on PATH; the other has a chooser but no display. Both
  // must give the same fixed error.
  for (const auto& [path, display] :
       {std::pair{dir_ / "no-chooser", ":99"}, std::pair{dir_ / "chooser", ""}}) {
    auto r = run_cli({"call", "choose_launch_directory", dump_compact(id_only)}, with(path, display));
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.out, "\"no folder chooser available\"\n") << path;
  }
  // The empty log proves the chooser was never started when no display was set.
  EXPECT_TRUE(testing::recorded_calls(chooser_log).empty());

  const fs::path work = dir_ / "work folder";
  fs::create_directories(work);
  OJson launched = call_ok({"call", "launch_profile", id_args(id, work.string())}, env());
  EXPECT_EQ(launched["profile"]["lastFolder"], work.string());
  ASSERT_TRUE(wait_calls("codex", 1));
  EXPECT_EQ(calls("codex")[0].back(), "PWD=" + work.string());
  EXPECT_EQ(listed()["lastFolder"], work.string());
  // Kept in the store with every other field.
  const OJson stored = OJson::parse(testing::read_text(paths().profiles_config));
  ASSERT_EQ(stored.size(), 1u);
  std::vector<std::string> keys;
  // Pins the store's key order, with lastFolder written last.
  for (const auto& [key, value] : stored[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "appKind", "name", "color", "dataDir", "generatedAppPath",
                                            "createdAt", "lastLaunchedAt", "lastFolder"}));

  auto shown =
      run_cli({"call", "choose_launch_directory", dump_compact(id_only)}, with(dir_ / "chooser", ":99"));
  // The chooser's printed line comes back as a JSON string with its trailing newline removed.
  EXPECT_EQ(shown.out, "\"/srv/chosen\"\n") << shown.err;
  // A launch without a folder keeps the one remembered; a restart into another one replaces it.
  call_ok({"call", "launch_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(listed()["lastFolder"], work.string());
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  // A restart given a folder replaces the remembered one, while the plain launch before it kept
  // the old one.
  OJson restarted = call_ok({"call", "restart_profile", id_args(id, other.string())}, env());
  EXPECT_EQ(restarted["profile"]["lastFolder"], other.string());
  // A remembered folder that is gone, or no profile named: home.
  fs::remove_all(other);
  run_cli({"call", "choose_launch_directory", dump_compact(id_only)}, with(dir_ / "chooser", ":99"));
  run_cli({"call", "choose_launch_directory", "{}"}, with(dir_ / "chooser", ":99"));
  const std::vector<std::string> head = {"--file-selection", "--directory", "--title",
                                         "Choose a launch folder"};
  auto opened_in = [&](const fs::path& folder) {
    std::vector<std::string> words = head;
    words.push_back("--filename=" + folder.string() + "/");
    return words;
  };
  // The three chooser runs open first in the remembered work folder, then in home for the removed
  // folder, then in home when no id is given, each with a trailing slash.
  EXPECT_EQ(testing::recorded_calls(chooser_log),
            (std::vector<std::vector<std::string>>{opened_in(work), opened_in(dir_ / "home"),
                                                   opened_in(dir_ / "home")}));

  // A desktop profile never starts in a folder, so it remembers none.
  const std::string desk = create("claude", "Desk")["id"];
  OJson desk_launch = call_ok({"call", "launch_profile", id_args(desk, work.string())}, env());
  // The key is absent, not null, for a desktop profile.
  EXPECT_FALSE(desk_launch["profile"].contains("lastFolder"));
}

TEST_F(LinuxLaunch, DesktopProfileThroughItsWrapperThenDirectly) {
  OJson profile = create("claude", "Desk");
  const std::string id = profile["id"], data = profile["dataDir"];
  const std::string flag = "--user-data-dir=" + data;
  const fs::path bundle = paths().wrappers_root / "claude" / "Claude - Desk.app";

  OJson first = call_ok({"call", "launch_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(first["wrapperPath"], bundle.string());
  EXPECT_EQ(first["alreadyRunning"], false);
  EXPECT_EQ(first["info"]["appPath"], (dir_ / "home" / "Applications" / "Claude.app").string());
  ASSERT_TRUE(wait_calls("claude", 1));
  // Through the wrapper: the profile's window class, then the data folder as its own last word.
  const std::string wm_class = "args:--class=lumenary-claude-" + id.substr(0, 8) + id.substr(9, 4);
  EXPECT_EQ(calls("claude")[0],
            (std::vector<std::string>{wm_class, "args:" + flag, calls("claude")[0].back()}));
  ASSERT_TRUE(wait_until([&] { return running(id); }));

  OJson second = call_ok({"call", "launch_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(second["alreadyRunning"], true);
  EXPECT_EQ(second["wrapperPath"], bundle.string());
  // A second launch while running must report alreadyRunning and start nothing; exactly one
  // process carries the data flag.
  EXPECT_EQ(pids_mentioning(flag).size(), 1u);
  EXPECT_EQ(calls("claude").size(), 1u);

  const std::string first_pid = calls("claude")[0].back();
  OJson restarted = call_ok({"call", "restart_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(restarted["alreadyRunning"], false);
  EXPECT_EQ(restarted["wrapperPath"], bundle.string());
  ASSERT_TRUE(wait_calls("claude", 2));
  // The restart started a new process, and the wait below confirms that the old one with the same
  // flag is gone.
  EXPECT_NE(calls("claude")[1].back(), first_pid);
  EXPECT_TRUE(wait_until([&] { return pids_mentioning(flag).size() == 1; }));

  auto stopped = run_cli({"call", "stop_profile", id_args(id, nullptr)}, env());
  EXPECT_EQ(stopped.out, "1\n");

  // The wrappers' kind folder cannot be made (a file holds its name, which stops root too).
  fs::remove_all(paths().wrappers_root / "claude");
  // A regular file where the kind's wrapper folder should be makes wrapper generation fail,
  // forcing the direct start.
  write_text(paths().wrappers_root / "claude", "not a folder");
  auto direct = run_cli({"call", "launch_profile", id_args(id, nullptr)}, env());
  ASSERT_EQ(direct.exit_code, 0) << direct.out << direct.err;
  // The fallback is announced on stderr, while the exit code stays 0 and stdout still carries the
  // normal reply.
  EXPECT_NE(direct.err.find("[lumenary] wrapper generation failed, falling back to direct exec: io error: "),
            std::string::npos)
      << direct.err;
  OJson reply = OJson::parse(direct.out);
  EXPECT_TRUE(reply["wrapperPath"].is_null());
  EXPECT_EQ(reply["alreadyRunning"], false);
  // generatedAppPath keeps the bundle path even though this launch bypassed it.
  EXPECT_EQ(reply["profile"]["generatedAppPath"], bundle.string());
  ASSERT_TRUE(wait_calls("claude", 3));
  // The direct start passes the data flag as the first word and no class word.
  EXPECT_EQ(calls("claude")[2][0], "args:" + flag);
  EXPECT_TRUE(wait_until([&] { return running(id); }));
}

TEST_F(LinuxLaunch, OfficialAppsStartWithTheirOwnData) {
  // The kind "claude-desktop" is answered as "claude", and the version is read from the fake app.
  OJson app = call_ok({"call", "launch_official", R"({"kind":"claude-desktop"})"}, env());
  EXPECT_EQ(app["kind"], "claude");
  EXPECT_EQ(app["version"], "0.9.1");
  ASSERT_TRUE(wait_calls("claude", 1));
  EXPECT_EQ(calls("claude")[0][0], "args:");  // no argument at all
  call_ok({"call", "launch_official", R"({"kind":"codex-cli"})"}, env());
  ASSERT_TRUE(wait_calls("codex", 1));
  // The official command-line start is only `exec` of the quoted tool path, with no isolation
  // setup.
  EXPECT_EQ(calls("terminal")[0].back(), "exec " + shell_quote((dir_ / "bin" / "codex").string()));
  // The recorded CODEX_HOME is empty because the official start sets no profile folder.
  EXPECT_EQ(calls("codex")[0][0], "CODEX_HOME=");
  auto missing = run_cli({"call", "launch_official", R"({"kind":"codex"})"}, env());
  EXPECT_EQ(missing.exit_code, 1);
  // Linux has no LaunchServices to index an app, so the text does not send the user there.
  EXPECT_EQ(missing.out, "\"could not locate Codex on this system. install the official app.\"\n");
}

// Without a terminal a command-line profile cannot start: the launch says so and starts nothing,
// rather than reporting success while the launcher finds no window to open.
TEST_F(LinuxLaunch, NoTerminalFailsTheLaunchBeforeAnythingStarts) {
  // Both an empty TERMINAL and one naming a missing file must fail, with nothing on PATH to fall
  // back on.
  const std::string id = create("codex-cli", "Tool")["id"];
  std::map<std::string, std::string> bare = env();
  bare["PATH"] = (dir_ / "bin").string();  // the fake codex, no terminal of the table
  for (const std::string& terminal : {std::string(), (dir_ / "no-such-terminal").string()}) {
    SCOPED_TRACE(terminal);
    bare["TERMINAL"] = terminal;
    auto r = run_cli({"call", "launch_profile", id_args(id, nullptr)}, bare);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, dump_compact(OJson(std::string(kNoTerminalText))) + "\n");
  }
  // The check happens before the wrapper is written, so not even the kind folder is created and
  // lastLaunchedAt stays null.
  EXPECT_FALSE(fs::exists(paths().wrappers_root / "codex-cli"));
  EXPECT_TRUE(calls("terminal").empty());
  EXPECT_TRUE(calls("codex").empty());
  OJson list = call_ok({"call", "list_profiles"}, env());
  EXPECT_TRUE(list[0]["lastLaunchedAt"].is_null()) << list;
}

// The history words each flavour's wrapper: a launcher on Linux, a ".app" on macOS.
TEST_F(LinuxLaunch, HistorySaysLaunchedViaLauncher) {
  const std::string id = create("codex-cli", "Tool")["id"];
  // This test dispatches in-process, so the variables must be set in this process, not only in the
  // child environment that env() describes.
  testing::ScopedEnv path("PATH", env().at("PATH"));
  testing::ScopedEnv terminal("TERMINAL", env().at("TERMINAL"));
  AppCtx& ctx = core_.start();
  Reply r = dispatch(ctx, "launch_profile", OJson::parse(id_args(id, nullptr)));
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  EXPECT_FALSE(r.value["wrapperPath"].is_null());
  // History lists the newest entry first, at index 0.
  EXPECT_EQ(ctx.history.list()[0].message, "launched via launcher");
  ASSERT_TRUE(wait_calls("terminal", 1));
}

// The flag as the last argument, followed by the environment the process table appends.
TEST(RunningDetection, DataFolderFlagFollowedByTheEnvironment) {
  // The value may contain spaces and '='; it ends before the next word that is an environment
  // assignment or an option.
  EXPECT_EQ(extract_data_dir(
                "/a/Claude.app/Contents/MacOS/Claude --user-data-dir=/d/My Data/p HOME=/root PATH=/bin"),
            "/d/My Data/p");
  EXPECT_EQ(extract_data_dir("x --user-data-dir=/d/p npm_config_x=1 --y"), "/d/p");
  EXPECT_EQ(extract_data_dir("x --user-data-dir=/d/a=b --y"), "/d/a=b");
}

class ApostropheLaunch : public LinuxLaunch {
 protected:
  // The data folder name holds an apostrophe, so every profile path built from it does too.
  ApostropheLaunch() : LinuxLaunch("it's share") {}
};

// The direct start builds the terminal line itself; every path in it is quoted.
TEST_F(ApostropheLaunch, DirectStartQuotesEveryPath) {
  OJson profile = create("codex-cli", "Bob's");
  const std::string id = profile["id"], data = profile["dataDir"];
  ASSERT_NE(data.find('\''), std::string::npos);
  const fs::path work = dir_ / "Bob's work";
  fs::create_directories(work);
  fs::create_directories(paths().wrappers_root);
  // A regular file at the kind's wrapper folder blocks the wrapper and forces the direct start,
  // whose terminal line this test inspects.
  write_text(paths().wrappers_root / "codex-cli", "not a folder");

  OJson launched = call_ok({"call", "launch_profile", id_args(id, work.string())}, env());
  EXPECT_TRUE(launched["wrapperPath"].is_null());
  ASSERT_TRUE(wait_calls("codex", 1));
  // Quoting in single quotes, where each ' becomes '\'', so Bob's becomes 'Bob'\''s'.
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string home = quoted(data + "/codex-home");
  // Expected direct line: set the window title, create the tool's home, export it, change into the
  // work folder, then exec the tool, with every path quoted.
  EXPECT_EQ(calls("terminal")[0].back(),
            "printf '\\033]0;%s\\007' 'Bob'\\''s'; mkdir -p " + home + " && export CODEX_HOME=" + home +
                " && cd " + quoted(work.string()) + " && exec " + quoted((dir_ / "bin" / "codex").string()));
  EXPECT_EQ(calls("codex")[0],
            (std::vector<std::string>{"CODEX_HOME=" + data + "/codex-home", "PWD=" + work.string()}));
}

// In-process, so the history of the same run can be read.
TEST_F(LinuxLaunch, HistoryAndLastLaunchedProfile) {
  const std::string id = create("claude", "Desk")["id"];
  testing::ScopedEnv path("PATH", env().at("PATH"));
  AppCtx& ctx = core_.start();
  fs::create_directories(paths().wrappers_root);
  write_text(paths().wrappers_root / "claude", "not a folder");

  Reply r = dispatch(ctx, "launch_profile", OJson::parse(id_args(id, nullptr)));
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  ASSERT_TRUE(wait_calls("claude", 1));
  const std::string flag = "--user-data-dir=" + r.value["profile"]["dataDir"].get<std::string>();
  ASSERT_TRUE(wait_until([&] { return !pids_mentioning(flag).empty(); }));
  // The launch above left a table from before the app started in the 250 ms cache.
  invalidate_process_snapshot();
  Reply again = dispatch(ctx, "launch_profile", OJson::parse(id_args(id, nullptr)));
  EXPECT_EQ(again.value["alreadyRunning"], true);
  EXPECT_TRUE(again.value["wrapperPath"].is_null());
  auto history = ctx.history.list();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history[0].message, "launched directly");
  EXPECT_EQ(history[0].profile_name, "Desk");
  // The prefs record this profile as the last one launched, even though the launch went direct.
  EXPECT_EQ(ctx.prefs.snapshot().last_launched_profile_id->to_string(), id);

  Reply official = dispatch(ctx, "launch_official", OJson{{"kind", "claude"}});
  ASSERT_EQ(official.status, Reply::Status::Ok);
  EXPECT_EQ(ctx.history.list()[0].message, "opened Claude Desktop");
  // An official start is logged without a profile name.
  EXPECT_FALSE(ctx.history.list()[0].profile_name.has_value());
}

}  // namespace
}  // namespace lumenary

namespace lumenary {
namespace {

// The macOS flavour with its tools replaced by recorders: every argument word is checked.
class MacLaunch : public ::testing::Test {
 protected:
  // Every macOS tool is replaced by a recorder before start(), so the started core uses the
  // recorders. `which` answers with the fake CLI path, and that CLI prints a version.
  void SetUp() override {
    fs::path tools = dir_ / "tools";
    write_script(dir_ / "bin" / "claude", "echo 1.2.3\n");
    platform_.tools.open = testing::recorder(tools / "open", dir_ / "calls" / "open").string();
    platform_.tools.osascript = testing::recorder(tools / "osascript", dir_ / "calls" / "osascript").string();
    platform_.tools.which =
        testing::recorder(tools / "which", dir_ / "calls" / "which", (dir_ / "bin" / "claude").string())
            .string();
    platform_.tools.mdfind = testing::recorder(tools / "mdfind", dir_ / "calls" / "mdfind").string();
    platform_.tools.ps = testing::recorder(tools / "ps", dir_ / "calls" / "ps").string();
    platform_.tools.kill = testing::recorder(tools / "kill", dir_ / "calls" / "kill").string();
    platform_.tools.iconutil = testing::recorder(tools / "iconutil", dir_ / "calls" / "iconutil").string();
    platform_.tools.touch = testing::recorder(tools / "touch", dir_ / "calls" / "touch").string();
    testing::fake_claude_app(dir_ / "home" / "Applications", dir_ / "calls" / "claude");
    ctx_ = &core_.start();
  }
  void TearDown() override { testing::kill_processes_mentioning(dir_.path().string()); }

  OJson create(const std::string& kind, const std::string& name) {
    Reply r =
        dispatch(*ctx_, "create_profile", {{"args", {{"appKind", kind}, {"name", name}, {"color", "gray"}}}});
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    return r.value;
  }
  std::vector<std::vector<std::string>> calls(const std::string& tool) {
    return calls_in(dir_ / "calls" / tool);
  }

  // nullopt leaves the data location at the macOS default layout, unlike the Linux fixture's share
  // folder.
  testing::TestCore core_{Platform::macos(), {.home = "home", .data = std::nullopt}};
  const TempDir& dir_ = core_.dir();
  Platform& platform_ = core_.platform;
  AppCtx* ctx_ = nullptr;
};

TEST_F(MacLaunch, OpensBundlesWithOpenAndFallsBackToTerminal) {
  const std::string cli = create("claude-cli", "Work")["id"];
  OJson desk = create("claude", "Desk");
  const fs::path wrappers = dir_ / "home" / "Applications" / "Lumenary";
  const fs::path work = dir_ / "projects";
  fs::create_directories(work);

  Reply r = dispatch(*ctx_, "launch_profile", OJson::parse(id_args(cli, work.string())));
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  const fs::path cli_bundle = wrappers / "claude-cli" / "Claude CLI - Work.app";
  EXPECT_EQ(r.value["wrapperPath"], cli_bundle.string());
  ASSERT_TRUE(wait_until([&] { return calls("open").size() == 1; }));
  // The CLI bundle is opened as a new instance, with the work folder after --args.
  EXPECT_EQ(calls("open")[0], (std::vector<std::string>{"-n", cli_bundle.string(), "--args", work.string()}));
  EXPECT_EQ(ctx_->history.list()[0].message, "launched via wrapper .app");

  // A desktop kind validates the folder but never passes it on.
  r = dispatch(*ctx_, "launch_profile", OJson::parse(id_args(desk["id"], work.string())));
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  ASSERT_TRUE(wait_until([&] { return calls("open").size() == 2; }));
  // The desktop bundle is opened without --args, although the folder was validated.
  EXPECT_EQ(calls("open")[1],
            (std::vector<std::string>{"-n", (wrappers / "claude" / "Claude - Desk.app").string()}));

  r = dispatch(*ctx_, "launch_official", {{"kind", "claude"}});
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  ASSERT_TRUE(wait_until([&] { return calls("open").size() == 3; }));
  EXPECT_EQ(calls("open")[2],
            (std::vector<std::string>{"-a", (dir_ / "home" / "Applications" / "Claude.app").string()}));
  EXPECT_EQ(ctx_->history.list()[0].message, "opened Claude Desktop");

  // The wrapper cannot be written: the command line goes to Terminal instead.
  fs::remove_all(wrappers / "claude-cli");
  write_text(wrappers / "claude-cli", "not a folder");
  r = dispatch(*ctx_, "launch_profile", OJson::parse(id_args(cli, work.string())));
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  EXPECT_TRUE(r.value["wrapperPath"].is_null());
  EXPECT_EQ(r.value["profile"]["generatedAppPath"], cli_bundle.string());
  EXPECT_EQ(ctx_->history.list()[0].message, "launched directly");
  ASSERT_TRUE(wait_until([&] { return calls("osascript").size() == 1; }));
  const std::string home =
      shell_quote((fs::path(r.value["profile"]["dataDir"].get<std::string>()) / "claude-home").string());
  std::vector<std::string> expected;
  // osascript gets each Terminal script line as its own -e, then "--", then the command line as
  // the script's argument.
  for (auto line : terminal_script_lines()) expected.insert(expected.end(), {"-e", std::string(line)});
  expected.push_back("--");
  expected.push_back("mkdir -p " + home + " && export CLAUDE_CONFIG_DIR=" + home + " && cd " +
                     shell_quote(work.string()) + " && exec " +
                     shell_quote((dir_ / "bin" / "claude").string()));
  EXPECT_EQ(calls("osascript")[0], expected);
  // The fallback went through osascript only; `open` was not called again.
  EXPECT_EQ(calls("open").size(), 3u);

  // `open` that cannot start is an error, and nothing is started in its place.
  ctx_->platform.tools.open = (dir_ / "no-such-open").string();
  Reply failed = dispatch(*ctx_, "launch_profile", OJson::parse(id_args(desk["id"], nullptr)));
  EXPECT_EQ(failed.status, Reply::Status::CommandFailed);
  EXPECT_EQ(failed.body(), "\"io error: No such file or directory (os error 2)\"");
  EXPECT_TRUE(calls("claude").empty());
}

}  // namespace
}  // namespace lumenary

namespace lumenary {
namespace {

// The real Codex CLI, where installed, in a terminal that gives it a pseudo-terminal as a real
// window would. It runs offline; what it writes must land in the profile's codex-home.
TEST_F(LinuxLaunch, RealCodexCliKeepsItsFilesInTheProfile) {
  const char* given = std::getenv("LUMENARY_TEST_CODEX");
  // The environment variable takes precedence over the PATH search.
  std::string real = given != nullptr ? std::string(given) : find_on_path("codex");
  if (real.empty() || !fs::exists(real)) {
    GTEST_SKIP() << "the real codex tool (npm package @openai/codex) is not installed: put it on PATH or set "
                    "LUMENARY_TEST_CODEX to its path";
  }
  if (find_on_path("script").empty()) GTEST_SKIP() << "util-linux `script` is needed for a pseudo-terminal";
  fs::remove(dir_ / "bin" / "codex");
  fs::create_symlink(real, dir_ / "bin" / "codex");
  // The terminal's words are `bash -c LINE`, so after dropping -e, $3 is LINE. `script` gives it a
  // pseudo-terminal, and the endless sleep keeps its stdin open.
  write_script(dir_ / "bin" / "fake-terminal",
               "[ \"$1\" = -e ] && shift\nline=\"$3\"\n"
               "sleep 100000 | script -qfec \"$line\" /dev/null >/dev/null 2>&1\n");
  OJson profile = create("codex-cli", "Real");
  const std::string id = profile["id"], data = profile["dataDir"];
  const fs::path work = dir_ / "work";
  fs::create_directories(work);

  call_ok({"call", "launch_profile", id_args(id, work.string())}, env());
  // A real start can be slow, so both waits allow up to 60 seconds.
  EXPECT_TRUE(wait_until([&] { return running(id); }, std::chrono::seconds(60)));
  EXPECT_TRUE(
      wait_until([&] { return !fs::is_empty(fs::path(data) / "codex-home"); }, std::chrono::seconds(60)));
  // The tool's default folder under the test home must not appear; its files belong in the
  // profile.
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".codex"));
  auto stopped = run_cli({"call", "stop_profile", id_args(id, nullptr)}, env());
  // The stop must report something other than 0 for the real process.
  EXPECT_NE(stopped.out, "0\n");
  EXPECT_FALSE(running(id));
}

}  // namespace
}  // namespace lumenary
