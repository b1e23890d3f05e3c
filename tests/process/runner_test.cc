#include "process/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Runner, CapturesOutputExitCodeAndEnvironment) {
  SpawnOptions options;
  options.env = {{"LUMENARY_PROBE", "it's $HOME"}};
  auto r = run_captured({"/bin/bash", "-c", "echo \"$LUMENARY_PROBE\"; echo oops >&2; exit 3"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "it's $HOME\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
}

TEST(Runner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_captured({"/bin/bash", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(Runner, StartFailuresAreTheSystemsError) {
  TempDir dir;
  testing::write_text(dir / "not-executable", "#!/bin/bash\n");
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {(dir / "missing").string(), "io error: No such file or directory (os error 2)"},
      {(dir / "not-executable").string(), "io error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto captured = run_captured({c.path});
    ASSERT_FALSE(captured.ok()) << c.path;
    EXPECT_EQ(captured.error().display(), c.text);
    auto waited = run_and_wait({c.path});
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().display(), c.text);
    auto detached = spawn_detached({c.path});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error().display(), c.text);
  }
}

TEST(Runner, NothingGoesThroughAShell) {
  TempDir dir;
  auto marker = dir / "marker";
  auto r = run_captured({"/bin/echo", "$(touch " + marker.string() + ")", "a;b", "'q'"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "$(touch " + marker.string() + ") a;b 'q'\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Runner, WorkingFolderAndWaitStatus) {
  TempDir dir;
  SpawnOptions options;
  options.cwd = dir.path().string();
  auto r = run_captured({"/bin/pwd"}, options);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, dir.path().string() + "\n");
  auto code = run_and_wait({"/bin/bash", "-c", "kill -TERM $$"});
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 128 + SIGTERM);
}

TEST(Runner, DetachedChildHasItsOwnGroupAndIsReaped) {
  TempDir dir;
  auto out = dir / "ids";
  auto pid =
      spawn_detached({"/bin/bash", "-c", "echo $$ $(ps -o pgid= -p $$) > '" + out.string() + "'; sleep 0.2"});
  ASSERT_TRUE(pid.ok());
  // Wait for the child to write and end.
  ASSERT_TRUE(testing::wait_for_file(out, "\n"));
  std::string ids = testing::read_text(out);
  std::istringstream in(ids);
  long self = 0, group = 0;
  in >> self >> group;
  EXPECT_EQ(self, *pid);
  EXPECT_EQ(group, *pid);
  // Once it ends, the background reaper collects it: no zombie answers a liveness probe.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(*pid, 0) != 0; }));
}

// Whether a process still exists as more than a zombie (a killed grandchild may linger as one
// until its new parent reaps it).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(Runner, TimeLimitKillsTheWholeGroupAndCountsAsFailure) {
  SpawnOptions limited;
  limited.time_limit = std::chrono::seconds(1);
  struct Case {
    std::string label;
    std::string script;
  } cases[] = {
      // The helper keeps the pipes open even if the shell itself were gone.
      {"helper holds the pipes", "sleep 600 & echo $!; wait"},
      // Output closed, still running: only the wait can tell.
      {"streams closed", "sleep 600 >/dev/null 2>&1 & echo $!; exec >&- 2>&-; wait"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_captured({"/bin/bash", "-c", c.script}, limited);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.ok()) << c.label;
    EXPECT_LT(took, std::chrono::seconds(30)) << c.label;
    EXPECT_TRUE(r->cut_off) << c.label;
    EXPECT_FALSE(r->success()) << c.label;
    EXPECT_EQ(r->term_signal, SIGKILL) << c.label;
    pid_t helper = std::stoi(r->out);
    EXPECT_TRUE(testing::wait_until([&] { return !alive(helper); })) << c.label << ": helper left running";
  }

  auto waited = run_and_wait({"/bin/sleep", "600"}, ChildOutput::Discard, limited);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(*waited, 128 + SIGKILL);

  // Without a limit (a dialog waiting for the user) a slow child is simply waited for.
  SpawnOptions unlimited;
  unlimited.time_limit = std::nullopt;
  auto slow = run_captured({"/bin/bash", "-c", "sleep 1.5; echo done"}, unlimited);
  ASSERT_TRUE(slow.ok());
  EXPECT_TRUE(slow->success());
  EXPECT_EQ(slow->out, "done\n");
}

TEST(Runner, RunawayOutputIsCutOff) {
  auto r = run_captured({"/usr/bin/yes"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->cut_off);
  EXPECT_FALSE(r->success());
  EXPECT_LE(r->out.size(), kOutputLimit + 65536);
}

// The pipe identities ("pipe:[inode]") among a process's open descriptors.
std::set<std::string> pipes_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("pipe:", 0) == 0) out.insert(target.string());
  }
  return out;
}

// Whether this process still holds one of `pipes` after `patience`. A capture kept waiting by a
// child that inherited its pipe holds the read end for as long as that child lives; the
// undefined-behaviour sanitizer's memory probe opens a plain pipe too, for a moment, and children
// started meanwhile inherit it harmlessly.
bool still_held(const std::vector<std::string>& pipes, std::chrono::seconds patience) {
  return !testing::wait_until(
      [&] {
        std::set<std::string> ours = pipes_of(::getpid());
        return std::none_of(pipes.begin(), pipes.end(),
                            [&](const std::string& p) { return ours.count(p) != 0; });
      },
      patience);
}

// One thread starts long-lived children while another captures short ones. A long-lived child
// that inherited a capture's pipe would keep that capture waiting for as long as it lives: each
// one is checked as soon as it has started, kept alive if it holds a pipe it was not given that
// this process goes on holding, and killed otherwise.
TEST(Runner, CapturesNeverWaitForChildrenStartedOnAnotherThread) {
  auto probe = spawn_detached({"/bin/sleep", "300"});
  ASSERT_TRUE(probe.ok());
  const std::set<std::string> inherited = pipes_of(*probe);  // from whoever started the test
  ::kill(*probe, SIGKILL);

  // A loaded machine captures far more slowly: stop at whichever comes first.
  constexpr int kCaptures = 3000;
  const auto capture_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::atomic<bool> stop{false};
  std::atomic<bool> capturing_done{false};
  std::atomic<int> captured{0};
  std::atomic<int> bad_captures{0};
  std::atomic<int> started{0};
  std::mutex mutex;
  std::vector<pid_t> holders;
  std::thread spawner([&] {
    while (!stop) {
      auto pid = spawn_detached({"/bin/sleep", "300"});
      if (!pid.ok()) continue;
      ++started;
      std::vector<std::string> foreign;
      for (const auto& pipe : pipes_of(*pid)) {
        if (inherited.count(pipe) == 0) foreign.push_back(pipe);
      }
      if (!foreign.empty() && still_held(foreign, std::chrono::seconds(5))) {
        std::lock_guard<std::mutex> lock(mutex);
        holders.push_back(*pid);
      } else {
        ::kill(*pid, SIGKILL);
      }
    }
  });
  std::thread capturer([&] {
    for (int i = 0; i < kCaptures && !stop && std::chrono::steady_clock::now() < capture_until; ++i) {
      auto r = run_captured({"/bin/echo", "hi"});
      if (!r.ok() || !r->success() || r->out != "hi\n") ++bad_captures;
      ++captured;
    }
    capturing_done = true;
  });
  auto leaked = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !holders.empty();
  };
  // The captures end within their 30 s unless one waits for a sleeping child (300 s).
  bool finished = testing::wait_until([&] { return capturing_done || leaked(); }, std::chrono::seconds(120));
  stop = true;
  {
    // Frees a capture stuck on a leaked pipe, so the threads can end.
    std::lock_guard<std::mutex> lock(mutex);
    for (pid_t pid : holders) ::kill(pid, SIGKILL);
  }
  spawner.join();
  capturer.join();
  EXPECT_FALSE(leaked()) << "a child started on another thread inherited a capture's pipe";
  EXPECT_TRUE(finished && capturing_done) << "a capture is still waiting after " << captured << " returned";
  EXPECT_EQ(bad_captures, 0);
  EXPECT_GT(captured, 0);
  EXPECT_GT(started, 0);
}

TEST(Runner, SignalNamesWithoutTheCLibrarysTable) {
  EXPECT_EQ(signal_abbreviation(SIGKILL), "KILL");
  EXPECT_EQ(signal_abbreviation(SIGTERM), "TERM");
  EXPECT_EQ(signal_abbreviation(SIGSEGV), "SEGV");
  EXPECT_EQ(signal_abbreviation(0), "");
  EXPECT_EQ(signal_abbreviation(1000), "");
#if defined(__GLIBC__)
  // Same names as the C library's own table, where it has one.
  for (int sig = 1; sig < 32; ++sig) {
    const char* theirs = sigabbrev_np(sig);
    EXPECT_EQ(signal_abbreviation(sig), theirs ? std::string_view(theirs) : std::string_view()) << sig;
  }
#endif
}

}  // namespace
}  // namespace lumenary
