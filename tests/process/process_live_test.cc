// Real processes: the /proc reader finds them, the CLI lists them, stop_profile ends them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "process/process_table.h"
#include "process/runner.h"
#include "process/signals.h"
#include "process/stop.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::fake_tool;
using testing::home_env;
using testing::pid_in;
using testing::read_text;
using testing::record_call;
using testing::recorded_calls;
using testing::run_cli;
using testing::start;
using testing::Started;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
namespace fs = std::filesystem;

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

std::vector<uint32_t> sorted_pids(const ProcessTable& table) {
  std::vector<uint32_t> pids;
  for (const auto& e : table) pids.push_back(e.pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

const ProcessEntry* entry_of(const ProcessTable& table, uint32_t pid) {
  for (const auto& e : table) {
    if (e.pid == pid) return &e;
  }
  return nullptr;
}

// A desktop app that starts a helper of its own kind (no data folder on its command line) and a
// plain `sleep` of no kind, writing their pids to the marker folder.
fs::path desktop_app(const fs::path& root) {
  fs::path bundle = root / "Apps" / "Claude.app" / "Contents";
  write_script(bundle / "Frameworks" / "Claude Helper", "sleep 1000 &\nwait\n");
  return write_script(bundle / "MacOS" / "Claude",
                      "\"${0%/MacOS/Claude}/Frameworks/Claude Helper\" --type=gpu &\n"
                      "echo $! > \"$MARK/helper.pid\"\n"
                      "sleep 1000 &\n"
                      "echo $! > \"$MARK/other.pid\"\n"
                      "wait\n");
}

// A pid written by `$!` may still be a fork of its parent script, carrying the parent's command
// line; waits until each has executed its own program (its command shows `text`).
ProcessTable await_exec(const std::vector<std::pair<uint32_t, std::string>>& expected) {
  ProcessTable table;
  EXPECT_TRUE(wait_until([&] {
    table = read_proc_table();
    return std::all_of(expected.begin(), expected.end(), [&](const auto& want) {
      const ProcessEntry* e = entry_of(table, want.first);
      return e && e->command.find(want.second) != std::string::npos;
    });
  }));
  return table;
}

// Waits until each of `parents` has a child whose command starts with `text`.
ProcessTable await_children(const std::vector<uint32_t>& parents, const std::string& text) {
  ProcessTable table;
  EXPECT_TRUE(wait_until([&] {
    table = read_proc_table();
    return std::all_of(parents.begin(), parents.end(), [&](uint32_t parent) {
      return std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) {
        return e.ppid == parent && e.command.starts_with(text);
      });
    });
  }));
  return table;
}

TEST(ProcTable, FindsFamiliesAndTheCliListsThem) {
  TempDir dir;
  const std::string data = (dir / "profiles" / "p one").string();
  const fs::path app_path = desktop_app(dir.path());
  Started app = start(app_path, {"--user-data-dir=" + data, "--flag"}, {{{"MARK", dir.path().string()}}, ""});
  const uint32_t helper = pid_in(dir / "helper.pid");
  const uint32_t other = pid_in(dir / "other.pid");

  // A command-line tool recognised only through its environment, with a child of its own kind.
  const std::string cli_data = (dir / "profiles" / "cli").string();
  fs::path codex = write_script(dir / "bin" / "codex",
                                "if [ \"$1\" = child ]; then sleep 1000 & wait; exit; fi\n"
                                "\"$0\" child &\necho $! > \"$MARK/cli-child.pid\"\nwait\n");
  Started tool =
      start(codex, {}, {{{"MARK", dir.path().string()}, {"CODEX_HOME", cli_data + "/codex-home"}}, ""});
  const uint32_t cli_child = pid_in(dir / "cli-child.pid");

  await_exec({{helper, "Claude Helper --type=gpu"}, {other, "sleep 1000"}, {cli_child, "codex child"}});
  // The helper's and the tool child's own `sleep` run for a moment as forks carrying their
  // parent's command line, and would count as one more of the family.
  const ProcessTable table = await_children({helper, cli_child}, "sleep 1000");
  const ProcessEntry* main_entry = entry_of(table, static_cast<uint32_t>(app.pid));
  ASSERT_NE(main_entry, nullptr);
  EXPECT_EQ(main_entry->ppid, static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(main_entry->command.starts_with("/bin/bash " + app_path.string() + " --user-data-dir=" + data +
                                              " --flag "))
      << main_entry->command;
  EXPECT_TRUE(main_entry->command.ends_with(" MARK=" + dir.path().string())) << main_entry->command;
  EXPECT_EQ(extract_data_dir(main_entry->command), data);
  const ProcessEntry* tool_entry = entry_of(table, static_cast<uint32_t>(tool.pid));
  ASSERT_NE(tool_entry, nullptr);
  EXPECT_EQ(extract_data_dir(tool_entry->command), cli_data);

  EXPECT_EQ(sorted_pids(find_profile_processes(table, data, AppKind::Claude)),
            (std::vector<uint32_t>{std::min(static_cast<uint32_t>(app.pid), helper),
                                   std::max(static_cast<uint32_t>(app.pid), helper)}));
  EXPECT_FALSE(entry_of(find_profile_processes(table, data, AppKind::Claude), other));
  EXPECT_TRUE(find_profile_processes(table, data, AppKind::ClaudeCli).empty());
  EXPECT_EQ(sorted_pids(find_profile_processes(table, cli_data, AppKind::CodexCli)),
            (std::vector<uint32_t>{std::min(static_cast<uint32_t>(tool.pid), cli_child),
                                   std::max(static_cast<uint32_t>(tool.pid), cli_child)}));

  auto run = run_cli({"call", "list_running_instances"}, home_env(dir));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const OJson list = OJson::parse(run.out);
  ASSERT_TRUE(list.is_array());
  auto listed = [&](uint32_t pid, const std::string& folder) {
    return std::count(list.begin(), list.end(), OJson{{"pid", pid}, {"dataDir", folder}}) == 1;
  };
  EXPECT_TRUE(listed(static_cast<uint32_t>(app.pid), data)) << run.out;
  EXPECT_TRUE(listed(static_cast<uint32_t>(tool.pid), cli_data)) << run.out;
  EXPECT_TRUE(listed(cli_child, cli_data)) << run.out;
  for (const OJson& item : list) EXPECT_NE(item["pid"], helper);  // no folder on its command line
}

TEST(ProcTable, OddCommandLinesAndVanishedProcesses) {
  TempDir dir;
  // Invalid UTF-8 and a tab inside an argument; an empty environment.
  fs::path script = write_script(dir / "odd", "sleep 1000 &\nwait\n");
  Started odd = start("/usr/bin/env", {"-i", "/bin/bash", script.string(), "a\xFF\tb", ""});
  ProcessTable table;
  ASSERT_TRUE(wait_until([&] {
    table = read_proc_table();
    auto e = entry_of(table, static_cast<uint32_t>(odd.pid));
    // Until env has executed bash, the entry still shows env's own command line.
    return e && e->command.rfind("/bin/bash ", 0) == 0;
  }));
  const ProcessEntry* e = entry_of(table, static_cast<uint32_t>(odd.pid));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->command, "/bin/bash " + script.string() + " a\xEF\xBF\xBD\tb");

  // Processes that end while tables are read are simply absent; the scan never fails.
  std::vector<Started> brief;
  for (int i = 0; i < 20; ++i) brief.push_back(start("/bin/sleep", {"0.0" + std::to_string(i % 10)}));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(read_proc_table().empty());
}

// The environment is kept only where a rule can use it; a refill into a used table (longer
// strings, more rows) gives the same entries as a fresh read.
TEST(ProcTable, KeepsTheEnvironmentWhereTheRulesUseIt) {
  TempDir dir;
  const std::string cli_data = (dir / "profiles" / "cli").string();
  const std::string var_data = (dir / "profiles" / "var").string();
  fs::path claude = write_script(dir / "bin" / "claude", "sleep 1000 &\nwait\n");
  fs::path plain = write_script(dir / "bin" / "plain", "sleep 1000 &\nwait\n");
  Started tool =
      start(claude, {"--print"},
            {{{"MARK", dir.path().string()}, {"CLAUDE_CONFIG_DIR", cli_data + "/claude-home"}}, ""});
  Started other = start(plain, {"--print"}, {{{"MARK", dir.path().string()}}, ""});
  // No known name on its command line, found through its isolation variable alone.
  Started by_var = start(plain, {"--var"}, {{{"CODEX_HOME", var_data + "/codex-home"}}, ""});
  const auto tool_pid = static_cast<uint32_t>(tool.pid), other_pid = static_cast<uint32_t>(other.pid),
             var_pid = static_cast<uint32_t>(by_var.pid);
  await_exec({{tool_pid, claude.string()}, {other_pid, plain.string()}, {var_pid, "--var"}});
  // Bash writes over each '=' of its environment for a moment while it starts; a script's `sleep`
  // child shows it is past that, so the reads below all see the same environment.
  const ProcessTable fresh = await_children({tool_pid, other_pid, var_pid}, "sleep 1000");

  const ProcessEntry* t = entry_of(fresh, tool_pid);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->args, "/bin/bash\0"s + claude.string() + "\0--print\0"s);
  EXPECT_NE(t->env.find("\0CLAUDE_CONFIG_DIR="s + cli_data + "/claude-home\0"s), std::string::npos);
  EXPECT_NE(t->command.find(" CLAUDE_CONFIG_DIR=" + cli_data + "/claude-home"), std::string::npos)
      << t->command;
  EXPECT_NE(t->command.find(" MARK=" + dir.path().string()), std::string::npos) << t->command;
  EXPECT_EQ(extract_data_dir(*t), cli_data);

  const ProcessEntry* o = entry_of(fresh, other_pid);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->args, "/bin/bash\0"s + plain.string() + "\0--print\0"s);
  EXPECT_EQ(o->env, "");
  EXPECT_EQ(o->command, "/bin/bash " + plain.string() + " --print");
  EXPECT_EQ(extract_data_dir(*o), std::nullopt);

  const ProcessEntry* v = entry_of(fresh, var_pid);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(v->env.find("CODEX_HOME=" + var_data + "/codex-home\0"s), std::string::npos);
  EXPECT_EQ(extract_data_dir(*v), var_data);

  ProcessTable used(fresh.size() + 500, ProcessEntry{0, 0, std::string(5000, 'x')});
  for (ProcessEntry& e : used) e.env = e.args = std::string(3000, 'y');
  read_proc_table_into(used);
  for (uint32_t pid : {tool_pid, other_pid, var_pid}) {
    const ProcessEntry* again = entry_of(used, pid);
    ASSERT_NE(again, nullptr) << pid;
    EXPECT_EQ(*again, *entry_of(fresh, pid)) << pid;
  }
  for (const ProcessEntry& e : used) {
    EXPECT_NE(e.pid, 0u);
    EXPECT_EQ(e.command.find("xxx"), std::string::npos) << e.pid;
    EXPECT_EQ(e.env.find("yyy"), std::string::npos) << e.pid;
  }

  // Refills through the snapshot reuse the table the last one left; the instances stay the same.
  for (int round = 0; round < 3; ++round) {
    invalidate_process_snapshot();
    const auto instances = list_running_instances(Platform::linux_flavor());
    auto listed = [&](uint32_t pid, const std::string& folder) {
      return std::count_if(instances.begin(), instances.end(), [&](const RunningInstance& i) {
               return i.pid == pid && i.data_dir == folder;
             }) == 1;
    };
    EXPECT_TRUE(listed(tool_pid, cli_data)) << round;
    EXPECT_TRUE(listed(var_pid, var_data)) << round;
    for (const RunningInstance& i : instances) EXPECT_NE(i.pid, other_pid);
  }
}

class StopProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile p = testing::write_one_profile(dir / "data" / "Lumenary" / "profiles.json", AppKind::Claude,
                                           "Work", data);
    id = p.id.to_string();
  }

  AppCtx* core() { return &core_.start(); }

  testing::TestCore core_{Platform::host()};
  const TempDir& dir = core_.dir();
  const std::string data = (dir / "data" / "Lumenary" / "Profiles" / "work").string();
  std::string id;
};

TEST_F(StopProfile, ObedientAndStubbornApps) {
  struct Case {
    std::string name;
    std::string trap;
    bool needs_kill;
  };
  const Case cases[] = {
      {"obedient", "trap 'echo term >> \"$MARK/got\"; exit 0' TERM\n", false},
      {"stubborn", "trap 'echo term >> \"$MARK/got\"' TERM\n", true},
  };
  auto ctx = core();
  ASSERT_TRUE(ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir mark;
    fs::path app =
        write_script(dir / c.name / "Claude.app" / "Contents" / "MacOS" / "Claude",
                     c.trap + "echo ready > \"$MARK/ready\"\nwhile :; do sleep 1000 & wait; done\n");
    Started proc = start(app, {"--user-data-dir=" + data}, {{{"MARK", mark.path().string()}}, ""});
    ASSERT_TRUE(wait_until([&] { return fs::exists(mark / "ready"); }));
    // Its `sleep` child briefly runs as a fork carrying the app's command line; wait until it has
    // become `sleep`, so the first scan sees the app alone. The app alone is not enough: before
    // the fork it is alone too.
    ASSERT_TRUE(wait_until([&] {
      ProcessTable table = read_proc_table();
      return find_profile_processes(table, data, AppKind::Claude).size() == 1 &&
             std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) {
               return e.ppid == static_cast<uint32_t>(proc.pid) && e.command.starts_with("sleep 1000");
             });
    }));

    const auto begin = std::chrono::steady_clock::now();
    Reply reply = dispatch(*ctx, "stop_profile", OJson{{"id", id}});
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(reply.status, Reply::Status::Ok) << reply.body();
    EXPECT_EQ(reply.value, 1);
    EXPECT_TRUE(wait_until([&] { return !alive(proc.pid); }));
    EXPECT_EQ(read_text(mark / "got"), "term\n");
    if (c.needs_kill) {
      EXPECT_GE(took, 2s);  // the grace period ran out before the forced phase
    } else {
      EXPECT_LT(took, 2s);  // it ended during the grace period: no forced phase
    }
    auto history = ctx->history.list();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().kind, HistoryKind::Stopped);
    EXPECT_EQ(history.front().profile_name, "Work");
    EXPECT_EQ(history.front().message, "stopped 1 process(es)");
  }

  Reply none = dispatch(*ctx, "stop_profile", OJson{{"id", id}});
  EXPECT_EQ(none.body(), "0");
  EXPECT_EQ(ctx->history.list().front().message, "stopped 0 process(es)");
  EXPECT_EQ(dispatch(*ctx, "stop_profile", OJson{{"id", Uuid::new_v4().to_string()}}).body(),
            "\"profile not found\"");
}

TEST_F(StopProfile, CliReplyIsTheCount) {
  Started proc =
      start(desktop_app(dir.path()), {"--user-data-dir=" + data}, {{{"MARK", dir.path().string()}}, ""});
  const uint32_t helper = pid_in(dir / "helper.pid");
  const uint32_t other = pid_in(dir / "other.pid");
  await_exec({{helper, "Claude Helper --type=gpu"}, {other, "sleep 1000"}});
  auto run = run_cli({"call", "stop_profile", OJson{{"id", id}}.dump()}, home_env(dir));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "2\n");
  EXPECT_TRUE(wait_until([&] { return !alive(proc.pid) && !alive(static_cast<pid_t>(helper)); }));
  EXPECT_TRUE(alive(static_cast<pid_t>(other)));  // not of the profile: never signalled
}

// The app was started by this process, which has not reaped it yet: once SIGTERM ends it, it is a
// zombie that answers kill(pid, 0) but can never be signalled again. The stop must count it as
// gone at its first probe instead of waiting out the grace period.
TEST(StopLinux, AZombieIsGoneAtTheFirstProbe) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  fs::path app = write_script(dir / "Claude.app" / "Contents" / "MacOS" / "Claude", "sleep 1000 &\nwait\n");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> words = {app.string(), "--user-data-dir=" + data};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ), 0);
  posix_spawnattr_destroy(&attr);
  Started group(pid);  // kills the `sleep` left behind
  ASSERT_TRUE(wait_until([&] {
    ProcessTable table = read_proc_table();
    // Its `sleep` child has become `sleep`, so the scan sees the app alone.
    return find_profile_processes(table, data, AppKind::Claude).size() == 1 &&
           std::any_of(table.begin(), table.end(), [&](const ProcessEntry& e) {
             return e.ppid == static_cast<uint32_t>(pid) && e.command.starts_with("sleep 1000");
           });
  }));

  const StopOutcome outcome = stop_profile_detailed(Platform::linux_flavor(), data, AppKind::Claude);
  RecordProperty("probe_rounds", outcome.probe_rounds);
  EXPECT_EQ(outcome.found, 1u);
  EXPECT_FALSE(outcome.forced);
  // The first probe finds it gone; a very busy machine may need a round or two before the
  // signal has ended it, never the twenty of the grace period.
  EXPECT_LE(outcome.probe_rounds, 3) << "rounds";
  EXPECT_FALSE(process_exists(Platform::linux_flavor(), static_cast<uint32_t>(pid)));
  EXPECT_TRUE(alive(pid)) << "still a zombie: nobody has reaped it";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// The macOS flavour drives /bin/ps and /bin/kill; here they are recording wrappers around the
// real tools, so real processes are signalled in the order and the words the tools receive.
TEST(StopMacFlavour, RankOrderAndExactToolWords) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  Platform mac = Platform::macos();
  mac.tools.ps =
      write_script(dir / "ps", record_call(dir / "ps.log") + "exec /bin/ps axeww -o pid=,ppid=,command=\n")
          .string();
  mac.tools.kill =
      write_script(dir / "kill", record_call(dir / "kill.log") + "exec /bin/kill \"$@\"\n").string();
  // The bundle tool (rank 3) starts first, so it precedes the main binary (rank 0) in the table.
  const fs::path contents = dir / "Claude.app" / "Contents";
  fs::path tool = write_script(contents / "Resources" / "claude-tool",
                               "trap '' TERM\nwhile :; do sleep 1000 & wait; done\n");
  fs::path main = write_script(contents / "MacOS" / "Claude", "sleep 1000 &\nwait\n");
  Started t = start(tool, {"--user-data-dir=" + data});
  Started m = start(main, {"--user-data-dir=" + data});
  ASSERT_TRUE(wait_until([&] {
    // Both `sleep` children must have become `sleep`: a fork still carries its parent's command line.
    ProcessTable table = read_proc_table();
    size_t sleeping =
        static_cast<size_t>(std::count_if(table.begin(), table.end(), [&](const ProcessEntry& e) {
          return (e.ppid == static_cast<uint32_t>(t.pid) || e.ppid == static_cast<uint32_t>(m.pid)) &&
                 e.command.starts_with("sleep 1000");
        }));
    return sleeping == 2 &&
           find_profile_processes(read_ps_table(mac.tools.ps), data, AppKind::Claude).size() == 2;
  }));
  fs::remove(dir / "ps.log");

  EXPECT_EQ(stop_profile_processes(mac, data, AppKind::Claude), 2u);
  const std::string tp = std::to_string(t.pid), mp = std::to_string(m.pid);
  auto calls = recorded_calls(dir / "kill.log");
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-TERM", mp}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-TERM", tp}));
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-KILL", tp}));  // only the stubborn one is left
  for (size_t i = 2; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].size(), 2u);
    EXPECT_EQ(calls[i][0], "-0");
  }
  // One fresh table for the first scan and one for the forced phase, with the exact words.
  const std::vector<std::string> ps_words = {"eww", "-axo", "pid=,ppid=,command="};
  EXPECT_EQ(recorded_calls(dir / "ps.log"), (std::vector<std::vector<std::string>>{ps_words, ps_words}));
  EXPECT_TRUE(wait_until([&] { return !alive(t.pid) && !alive(m.pid); }));

  // Nothing running: one table, no signal.
  fs::remove(dir / "ps.log");
  fs::remove(dir / "kill.log");
  EXPECT_EQ(stop_profile_processes(mac, data, AppKind::Claude), 0u);
  EXPECT_EQ(recorded_calls(dir / "ps.log").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "kill.log"));
}

}  // namespace
}  // namespace lumenary
