// The running mark, Stop and Diagnostics agree on which processes are a profile's, with real
// processes: only the app's own processes count, and the others that hold the folder are listed
// apart and never signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

#include "commands/dispatcher.h"
#include "discovery/running_profiles.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::pid_in;
using testing::start;
using testing::Started;
using testing::wait_until;
using testing::write_script;
namespace fs = std::filesystem;

bool alive(uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The command /proc shows for `pid` now, or "" when it is gone.
std::string command_of(uint32_t pid) {
  for (const ProcessEntry& e : read_proc_table()) {
    if (e.pid == pid) return e.command;
  }
  return {};
}

std::vector<uint32_t> sorted(std::vector<uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

class RunningAndStop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(mark_);
    // Every stand-in blocks opening this pipe, which nobody ever writes: no child, no timer.
    ASSERT_EQ(::mkfifo((mark_ / "never").c_str(), 0600), 0);
    ctx_ = &core_.open();
  }
  void TearDown() override { testing::kill_processes_mentioning(dir_.path().string()); }

  OJson create(const std::string& kind, const std::string& name) {
    return core_.ok("create_profile", {{"args", {{"appKind", kind}, {"name", name}, {"color", "green"}}}});
  }
  // A program that waits until it is ended.
  fs::path waiting_program(const fs::path& file) {
    return write_script(file, "read -r _ < \"$MARK/never\"\n");
  }
  SpawnOptions with_env(std::vector<std::pair<std::string, std::string>> env) const {
    env.emplace_back("MARK", mark_.string());
    SpawnOptions options;
    options.env = std::move(env);
    return options;
  }
  OJson profile_in(const OJson& list, const std::string& id) {
    for (const OJson& p : list) {
      if (p["id"] == id) return p;
    }
    ADD_FAILURE() << id << " not in " << list.dump();
    return OJson::object();
  }
  bool running(const std::string& id) {
    return profile_in(core_.ok("list_profiles"), id)["isRunning"] == true;
  }
  std::vector<uint32_t> also_using(const OJson& diagnostics, const std::string& id) {
    const OJson entry = profile_in(diagnostics["profiles"], id);
    std::vector<uint32_t> pids;
    for (const OJson& p : entry["alsoUsingFolder"]) pids.push_back(p["pid"]);
    return sorted(pids);
  }
  static bool listed(const OJson& diagnostics, uint32_t pid) {
    const OJson& list = diagnostics["runningInstances"];
    return std::any_of(list.begin(), list.end(), [&](const OJson& i) { return i["pid"] == pid; });
  }

  testing::TestCore core_{Platform::linux_flavor(), {.home = "home", .data = "share"}};
  const testing::TempDir& dir_ = core_.dir();
  const fs::path mark_ = dir_ / "mark";
  AppCtx* ctx_ = nullptr;
};

// A tool that leaves a helper behind, and a shell opened with the profile's variable (in a folder
// named like the tool): while the tool runs the profile runs; once Stop has ended the tool, the
// profile reads stopped although both others still hold its folder, and they live on.
TEST_F(RunningAndStop, HelpersAndShellsHoldingTheFolderAreNotTheProfile) {
  const OJson profile = create("claude-cli", "Work");
  const std::string id = profile["id"];
  const std::string config = profile["dataDir"].get<std::string>() + "/claude-home";

  const fs::path tools = dir_ / "tools";
  waiting_program(tools / "helper");
  const fs::path tool = write_script(tools / "claude",
                                     "\"${0%/claude}/helper\" &\n"
                                     "echo $! > \"$MARK/helper.pid\"\n"
                                     "read -r _ < \"$MARK/never\"\n");
  Started tool_run = start(tool, {}, with_env({{"CLAUDE_CONFIG_DIR", config}}));
  const uint32_t tool_pid = static_cast<uint32_t>(tool_run.pid);
  const uint32_t helper = pid_in(mark_ / "helper.pid");
  const std::string shell_line = "read -r _ < \"$MARK/never\"";
  Started shell_run = start("/bin/bash", {"-c", shell_line},
                            with_env({{"CLAUDE_CONFIG_DIR", config},
                                      {"OLDPWD", (dir_ / "src" / "claude").string()},
                                      {"SECRET_TOKEN", "do-not-show"}}));
  const uint32_t shell = static_cast<uint32_t>(shell_run.pid);
  // Until it has executed its own program, the helper is a fork that still shows the tool.
  ASSERT_TRUE(wait_until([&] {
    return command_of(helper).find((tools / "helper").string()) != std::string::npos &&
           command_of(shell).starts_with("/bin/bash -c ");
  }));

  ASSERT_TRUE(wait_until([&] { return running(id); }));
  OJson diagnostics = core_.ok("diagnostics");
  EXPECT_EQ(also_using(diagnostics, id), sorted({helper, shell})) << diagnostics.dump();
  EXPECT_EQ(profile_in(diagnostics["profiles"], id)["isRunning"], true);
  EXPECT_TRUE(listed(diagnostics, tool_pid)) << diagnostics.dump();
  EXPECT_FALSE(listed(diagnostics, helper));
  EXPECT_FALSE(listed(diagnostics, shell));
  // The command without its environment: no variable, no token.
  const OJson entry = profile_in(diagnostics["profiles"], id);
  for (const OJson& other : entry["alsoUsingFolder"]) {
    const std::string command = other["command"];
    EXPECT_EQ(command, other["pid"] == shell ? "/bin/bash -c " + shell_line
                                             : "/bin/bash " + (tools / "helper").string());
  }

  EXPECT_EQ(core_.ok("stop_profile", {{"id", id}}), 1);
  EXPECT_TRUE(wait_until([&] { return !command_of(tool_pid).starts_with("/bin/bash"); }));
  EXPECT_FALSE(running(id));
  diagnostics = core_.ok("diagnostics");
  EXPECT_EQ(profile_in(diagnostics["profiles"], id)["isRunning"], false);
  EXPECT_EQ(also_using(diagnostics, id), sorted({helper, shell})) << diagnostics.dump();
  EXPECT_EQ(diagnostics["metadata"]["runningCount"], 0);
  EXPECT_TRUE(alive(shell));
  EXPECT_TRUE(alive(helper));

  // Stopping again finds nothing to end and leaves them alone.
  EXPECT_EQ(core_.ok("stop_profile", {{"id", id}}), 0);
  EXPECT_TRUE(alive(shell));
  EXPECT_TRUE(alive(helper));
  // The command line agrees.
  const OJson listed_by_cli = OJson::parse(core_.cli("list_profiles").out);
  EXPECT_EQ(profile_in(listed_by_cli, id)["isRunning"], false);
}

// A browser started with --user-data-dir (on a profile's folder or on its own) is no official app:
// Diagnostics leaves it out of the running list and never counts it as the profile's.
TEST_F(RunningAndStop, DiagnosticsListsTheOfficialAppsAlone) {
  const OJson desk = create("claude", "Desk");
  const OJson other = create("claude", "Other");
  const std::string desk_dir = desk["dataDir"], other_dir = other["dataDir"];

  const fs::path browser = waiting_program(dir_ / "browser" / "chromium");
  Started on_profile = start(browser, {"--user-data-dir=" + desk_dir}, with_env({}));
  Started on_its_own =
      start(browser, {"--user-data-dir=" + (dir_ / "browser-profile").string()}, with_env({}));
  const fs::path app = waiting_program(dir_ / "Apps" / "Claude.app" / "Contents" / "MacOS" / "Claude");
  Started claude = start(app, {"--user-data-dir=" + other_dir}, with_env({}));

  ASSERT_TRUE(wait_until([&] { return running(other["id"]); }));
  const OJson diagnostics = core_.ok("diagnostics");
  EXPECT_TRUE(listed(diagnostics, static_cast<uint32_t>(claude.pid))) << diagnostics.dump();
  EXPECT_FALSE(listed(diagnostics, static_cast<uint32_t>(on_profile.pid))) << diagnostics.dump();
  EXPECT_FALSE(listed(diagnostics, static_cast<uint32_t>(on_its_own.pid))) << diagnostics.dump();
  EXPECT_FALSE(running(desk["id"]));
  EXPECT_EQ(also_using(diagnostics, desk["id"]),
            std::vector<uint32_t>{static_cast<uint32_t>(on_profile.pid)});
  EXPECT_TRUE(also_using(diagnostics, other["id"]).empty());
  // The old list of every process with a data folder is still there for whoever asks for it.
  const OJson all = core_.ok("list_running_instances");
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [&](const OJson& i) { return i["pid"] == static_cast<uint32_t>(on_profile.pid); }));

  // Stop finds no app of the profile and leaves the browser alone.
  EXPECT_EQ(core_.ok("stop_profile", {{"id", desk["id"]}}), 0);
  EXPECT_TRUE(alive(static_cast<uint32_t>(on_profile.pid)));
  RunningProfiles table(Platform::linux_flavor(), std::make_shared<const ProcessTable>(read_proc_table()));
  EXPECT_FALSE(table.running(desk_dir, AppKind::Claude));
  EXPECT_TRUE(table.running(other_dir, AppKind::Claude));
  EXPECT_FALSE(table.running(other_dir, AppKind::Codex));
}

}  // namespace
}  // namespace lumenary
