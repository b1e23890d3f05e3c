/*
 * Runs real programs through run_captured, run_and_wait and spawn_detached. It checks output and
 * exit codes, that large output on both streams is drained, that the arguments never pass through
 * a shell, and that start errors use the system's message text. It also checks that a detached
 * child leads its own process group and is reaped once it ends.
 */
#include "process/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/sandbox.h"

namespace lumenary {
namespace {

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

// 300000 bytes on each stream is more than a pipe usually holds, so the runner has to read both
// streams while the child runs or the child would block.
TEST(Runner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = run_captured({"/bin/bash", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

// All three ways of starting a program must give the same text for the same start failure, built
// from the system error and its number.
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

// The arguments go to echo as they are: the $(...) is not expanded, so the marker file is never
// created.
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
  // A child ended by a signal is reported as 128 plus the signal number; for SIGTERM that is 128 +
  // 15 = 143.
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
  // A group id equal to the pid means the child leads a new process group.
  EXPECT_EQ(group, *pid);
  // Once it ends, the background reaper collects it: no zombie answers a liveness probe.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(*pid, 0) != 0; }));
}

}  // namespace
}  // namespace lumenary
