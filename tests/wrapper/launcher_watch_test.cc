// The Linux desktop launcher watches its app's first seconds: a failure is told to the user in a
// desktop notification and becomes the launcher's status; a stop, restart or login reset is not
// a failure.
#include <gtest/gtest.h>

#include "core/shell_quote.h"
#include "store/launch_log.h"
#include "support/notifications.h"
#include "support/sandbox.h"
#include "wrapper/wrapper_bundle.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_support.h"

namespace lumenary {
namespace {

using testing::make_profile;
using testing::read_text;
using testing::run;
using testing::TempDir;
using testing::write_script;

TEST(LauncherWatch, FailuresAreToldAndStopsAreNot) {
  testing::FakeNotifications notes;
  if (!notes.ok()) GTEST_SKIP() << notes.why();
  struct Case {
    std::string label;
    std::string app;  // the stand-in app's body after its error line
    int status;
    bool told;
  };
  const std::vector<Case> cases = {
      {"fails", "exit 1\n", 1, true},
      {"killed by another signal", "kill -USR1 $$\n", 138, true},
      {"ends well", "exit 0\n", 0, false},
      {"stopped", "kill -TERM $$\n", 143, false},
      {"killed by a login reset", "kill -KILL $$\n", 137, false},
      {"interrupted", "exit 130\n", 130, false},
  };
  size_t expected_notes = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path exe = write_script(dir / "opt" / "claude", "echo \"error of run $*\" >&2\n" + c.app);
    Profile p = make_profile(AppKind::Claude, "Bob's $x " + std::to_string(n++), (dir / "data").string());
    StoragePaths paths = StoragePaths::for_home(Flavor::Linux, dir / "home", (dir / "share").string());
    auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), paths, p,
                                           InstalledApp{AppKind::Claude, exe.string(), exe.string(), {}});
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();
    SpawnOptions env;
    env.env = {{"PATH", "/usr/bin:/bin"}};
    auto launched = run({(*bundle / "Contents/MacOS/LumenaryLauncher").string()}, env);
    EXPECT_EQ(launched.exit_code, c.status) << launched.err;
    const fs::path log = launch_log_file(paths, p.id);
    const std::string line = "error of run --class=" + wrapper_wm_class(AppKind::Claude, p.id) +
                             " --user-data-dir=" + (dir / "data").string();
    EXPECT_EQ(read_text(log), line + "\n");
    // The launcher waited for the notification's answer before it ended.
    if (c.told) ++expected_notes;
    auto got = notes.received();
    ASSERT_EQ(got.size(), expected_notes);
    if (c.told) {
      EXPECT_EQ(got.back().summary, p.name + " did not start");
      EXPECT_EQ(got.back().body,
                "Claude Desktop exited with status " + std::to_string(c.status) + ".\n" + line);
    }
  }
}

}  // namespace
}  // namespace lumenary
