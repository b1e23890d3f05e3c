/*
 * Drives the discovery commands through a TestCore set up as macOS, whose osascript is a fake tool
 * logging its arguments and printing a folder path. Further tests run the real program under a
 * temporary HOME, data folder and PATH: listing and locating tools, bounding a hung version probe,
 * and opening the installer in a terminal. The fixture's tests read both the log and the core's
 * history to see what a command did and what it left alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "commands/dispatcher.h"
#include "discovery/discovery.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::read_text;
using testing::recorded_calls;
using testing::run_cli;
using testing::TempDir;
using testing::write_script;
namespace fs = std::filesystem;

// The full shell line given to the terminal: the install command, a blank line, a done marker,
// then a wait for one key so the window stays open; the Linux terminal test prefixes a title
// escape to the same line.
const std::string kCodexInstallLine =
    "npm install -g @openai/codex; echo; echo '\u2014 done \u2014'; read -n 1 -s -r -p 'Press any key to "
    "close\u2026'";

class DiscoveryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set on core_.platform before open(); once opened, tests change the platform through
    // core_.ctx().platform instead, as the missing-terminal test does.
    core_.platform.tools.osascript = fake_tool(dir_.path(), "osascript", log_, "/Users/a/Code/\n").string();
    core_.open();
  }
  Reply call(std::string_view name, const std::string& args) { return core_.call(name, OJson::parse(args)); }

  testing::TestCore core_{Platform::macos(), {.home = "home", .data = std::nullopt}};
  // Initialised from core_, so it must stay declared after core_; log_ in turn depends on dir_.
  const TempDir& dir_ = core_.dir();
  fs::path log_ = dir_ / "calls.log";
  // Its window answers the folder chooser itself once given an answer.
  testing::RecordingShell& shell_ = core_.shell;
};

// Desktop kinds are refused with a text naming the app, before any terminal is started (no log
// file) and without a history entry.
TEST_F(DiscoveryCommands, InstallCliForDesktopKindsHasNoCommand) {
  for (auto [kind, text] : {std::pair{"codex", "Codex has no install command"},
                            std::pair{"claude", "Claude Desktop has no install command"}}) {
    auto r = call("install_cli", std::string(R"({"kind":")") + kind + "\"}");
    EXPECT_EQ(r.status, Reply::Status::CommandFailed);
    EXPECT_EQ(r.value, text);
  }
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(core_.ctx().history.list().empty());
}

TEST_F(DiscoveryCommands, InstallCliOpensTerminalAndRecordsHistory) {
  auto r = call("install_cli", R"({"kind":"codex-cli"})");
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  // The reply carries only the install command, while the terminal receives the longer shell line.
  EXPECT_EQ(r.value, "npm install -g @openai/codex");
  auto calls = testing::wait_for_calls(log_);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(calls[0].size(), 2u);
  // The shell line is the last osascript argument, right after "--".
  EXPECT_EQ(calls[0][calls[0].size() - 2], "--");
  EXPECT_EQ(calls[0].back(), kCodexInstallLine);
  auto history = core_.ctx().history.list();
  ASSERT_EQ(history.size(), 1u);
  // A successful start records one OfficialOpened entry with no profile and the command in its
  // message.
  EXPECT_EQ(history[0].kind, HistoryKind::OfficialOpened);
  EXPECT_EQ(history[0].profile_name, std::nullopt);
  EXPECT_EQ(history[0].message, "started install: npm install -g @openai/codex");
}

TEST_F(DiscoveryCommands, InstallCliWithoutTerminalFailsAndWritesNoHistory) {
  // Pointing osascript at a file that does not exist makes the terminal start fail; history is
  // written only on success.
  core_.ctx().platform.tools.osascript = (dir_ / "missing").string();
  auto r = call("install_cli", R"({"kind":"claude-cli"})");
  EXPECT_EQ(r.status, Reply::Status::CommandFailed);
  EXPECT_TRUE(core_.ctx().history.list().empty());
}

TEST_F(DiscoveryCommands, ChooseLaunchDirectoryPrefersTheWindowsOwnDialog) {
  // With no answer set on the window, this first call falls back to osascript, whose output
  // becomes the chosen folder; a null prompt becomes the default prompt text.
  auto r = call("choose_launch_directory", R"({"prompt":null})");
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  EXPECT_EQ(r.value, "/Users/a/Code/");
  EXPECT_EQ(shell_.prompts(), std::vector<std::string>{"Choose a launch folder"});
  // No profile named: the window's dialog is asked to open in the home folder.
  EXPECT_EQ(shell_.initial_folders(), std::vector<std::string>{core_.home().string()});
  // Only this first call reaches osascript; the later calls are answered by the window.
  ASSERT_EQ(recorded_calls(log_).size(), 1u);
  EXPECT_EQ(recorded_calls(log_)[0].back(), "Choose a launch folder");

  shell_.answer_folders_with(Result<std::optional<std::string>>(std::optional<std::string>("/home/a/x")));
  // An empty prompt is passed on as it is, not replaced by the default.
  r = call("choose_launch_directory", R"({"prompt":""})");
  EXPECT_EQ(r.value, "/home/a/x");
  EXPECT_EQ(shell_.prompts().back(), "");
  shell_.answer_folders_with(Result<std::optional<std::string>>(std::optional<std::string>()));
  r = call("choose_launch_directory", R"({"prompt":"Where?"})");
  ASSERT_EQ(r.status, Reply::Status::Ok);
  // A cancelled choice (empty optional) is still Ok, with a null value.
  EXPECT_TRUE(r.value.is_null());
  shell_.answer_folders_with(
      Result<std::optional<std::string>>(CommandError::other("folder picker failed: portal gone")));
  r = call("choose_launch_directory", R"({})");
  EXPECT_EQ(r.status, Reply::Status::CommandFailed);
  // A picker error fails the command with the picker's message as the reply value.
  EXPECT_EQ(r.value, "folder picker failed: portal gone");
  EXPECT_EQ(recorded_calls(log_).size(), 1u);
}

// Through the real program on this machine's flavour.

std::map<std::string, std::string> sandbox_env(const TempDir& dir, const std::string& path) {
  // HOME and XDG_DATA_HOME live in the temp folder and PATH is only the given folder, so the
  // program sees only the scripts the test writes.
  return {{"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", (dir / "data").string()}, {"PATH", path}};
}

// Entries come in the order CLI claude then CLI codex; the version is the first output line with
// surrounding spaces trimmed, so "more" is dropped.
TEST(DiscoveryCli, LocateAndListReportFoundToolsWithVersions) {
  TempDir dir;
  fs::path bin = dir / "bin";
  write_script(bin / "claude", "echo '  2.0.1 (Claude Code)  '; echo more\n");
  write_script(bin / "codex", "echo codex-cli 0.50.0\n");
  auto env = sandbox_env(dir, bin.string());

  auto run = run_cli({"call", "list_installed_apps"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  OJson list = OJson::parse(run.out);
  ASSERT_EQ(list.size(), 2u) << run.out;
  EXPECT_EQ(list[0]["kind"], "claude-cli");
  EXPECT_EQ(list[0]["appPath"], (bin / "claude").string());
  EXPECT_EQ(list[0]["version"], "2.0.1 (Claude Code)");
  EXPECT_EQ(list[1]["kind"], "codex-cli");
  EXPECT_EQ(list[1]["version"], "codex-cli 0.50.0");

  run = run_cli({"call", "locate_app", R"({"kind":"codex"})"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The desktop kind is not found here, and the reply is a JSON null.
  EXPECT_EQ(run.out, "null\n");
  run = run_cli({"call", "locate_app", R"({"kind":"claude-cli"})"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // locate_app gives the same object as the list entry for that kind.
  EXPECT_EQ(OJson::parse(run.out), list[0]);
}

// Running and more than a zombie (what a killed process is until its new parent reaps it).
bool alive(const std::string& pid) {
  // In /proc/<pid>/stat the state letter follows ") " after the command name; rfind finds the last
  // ')' because the name itself may hold one.
  std::string stat = read_text("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  // A read with no ')' counts as not alive.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A tool whose "--version" never answers (a helper it started holds the output open) is found
// without a version once the probe's few seconds are up, and nothing of it is left running.
TEST(DiscoveryCli, HungVersionProbeGivesNullWithinItsLimit) {
  TempDir dir;
  fs::path bin = dir / "bin";
  fs::path pids = dir / "pids";
  // The tool starts a background sleep, writes its own pid and the helper's pid, then waits; the
  // helper keeps the output pipe open, so reading it never ends on its own.
  write_script(bin / "claude", "/bin/sleep 600 &\necho \"$$ $!\" > '" + pids.string() + "'\nwait\n");
  write_script(bin / "codex", "echo codex-cli 0.50.0\n");
  auto started = std::chrono::steady_clock::now();
  auto run = run_cli({"call", "list_installed_apps"}, sandbox_env(dir, bin.string()));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A loose bound: far below the helper's 600 seconds, far above the probe's limit.
  EXPECT_LT(took, std::chrono::seconds(60)) << "the probe has a few seconds; the tool sleeps for 600";
  OJson list = OJson::parse(run.out);
  ASSERT_EQ(list.size(), 2u) << run.out;
  EXPECT_EQ(list[0]["kind"], "claude-cli");
  EXPECT_EQ(list[0]["appPath"], (bin / "claude").string());
  EXPECT_EQ(list[0]["version"], nullptr);
  EXPECT_EQ(list[1]["version"], "codex-cli 0.50.0");
  std::istringstream ids(read_text(pids));
  std::string tool, helper;
  ids >> tool >> helper;
  ASSERT_FALSE(helper.empty());
  // Both processes must end up gone or zombie, which shows the probe kills the whole process group
  // and not only the tool.
  EXPECT_TRUE(testing::wait_until([&] { return !alive(tool) && !alive(helper); }))
      << "the probe's process group is still running";
}

TEST(DiscoveryCli, InstallCliRunsTheInstallerInTheTerminal) {
  TempDir dir;
  fs::path log = dir / "calls.log";
  fs::path term = fake_tool(dir.path(), "term", log);
  auto env = sandbox_env(dir, (dir / "empty").string());
  // On Linux the terminal comes from TERMINAL; it is called as "-e bash -c" with a title escape
  // before the install line.
  env["TERMINAL"] = term.string();
  auto run = run_cli({"call", "install_cli", R"({"kind":"codex-cli"})"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "\"npm install -g @openai/codex\"\n");
  EXPECT_EQ(testing::wait_for_calls(log),
            (std::vector<std::vector<std::string>>{
                {"-e", "bash", "-c", "printf '\\033]0;%s\\007' 'Install codex'; " + kCodexInstallLine}}));

  env.erase("TERMINAL");
  run = run_cli({"call", "install_cli", R"({"kind":"codex-cli"})"}, env);
  // Without TERMINAL the call exits 1 and the output tells the user to set it.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("set TERMINAL"), std::string::npos) << run.out;
}

// Optional: the real tools, when someone installed them with npm.
TEST(DiscoveryCli, RealToolsAreReportedWithTheirVersions) {
  std::vector<InstalledApp> real;
  // Runs only when the host has the tools, comparing the library's own lookup with the program's
  // output.
  for (AppKind kind : {AppKind::ClaudeCli, AppKind::CodexCli}) {
    if (auto found = locate_installed_app(Platform::host(), kind)) real.push_back(*found);
  }
  if (real.empty())
    GTEST_SKIP() << "neither claude nor codex is installed (npm install -g @openai/codex "
                    "@anthropic-ai/claude-code to run this test)";
  const char* path = std::getenv("PATH");
  TempDir dir;
  auto env = sandbox_env(dir, path ? path : "");
  // The real HOME is kept, since the fixed search folders include ones below the home folder.
  env["HOME"] = std::getenv("HOME") ? std::getenv("HOME") : "/";
  auto run = run_cli({"call", "list_installed_apps"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  OJson list = OJson::parse(run.out);
  for (const InstalledApp& app : real) {
    SCOPED_TRACE(app.app_path);
    ASSERT_TRUE(app.version.has_value()) << "--version printed nothing";
    bool seen = false;
    for (const auto& item : list) {
      // Entries are matched by kind id, so each locally found app is compared with the listed one
      // of the same kind.
      if (item["kind"] == kind_id(app.kind)) {
        seen = true;
        EXPECT_EQ(item["appPath"], app.app_path);
        EXPECT_EQ(item["version"], *app.version);
      }
    }
    EXPECT_TRUE(seen) << run.out;
  }
}

}  // namespace
}  // namespace lumenary
