// A desktop app that ends with a failure right after its start: the user is told in a desktop
// notification, the window gets an event, and Diagnostics shows the app's last error lines.
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "core/shell_quote.h"
#include "store/launch_log.h"
#include "support/core.h"
#include "support/launch_support.h"
#include "support/notifications.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::FakeNotifications;
using testing::ScopedEnv;
using testing::wait_until;
using testing::write_script;
using testing::write_text;

// HOME/Applications/Claude.app whose program runs `body`.
void stand_in_claude(const fs::path& home, const std::string& body) {
  fs::path bundle = home / "Applications" / "Claude.app";
  write_text(bundle / "Contents" / "Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
             "<key>CFBundleExecutable</key><string>Claude</string>\n</dict></plist>\n");
  write_script(bundle / "Contents" / "MacOS" / "Claude", body);
}

class LaunchFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!notes_.ok()) GTEST_SKIP() << notes_.why();
  }
  void TearDown() override { testing::kill_processes_mentioning(core_.dir().path().string()); }

  std::string create(const std::string& name) {
    Reply r = dispatch(*ctx_, "create_profile",
                       {{"args", {{"appKind", "claude"}, {"name", name}, {"color", "green"}}}});
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    return r.value["id"];
  }
  Reply launch(const std::string& id) {
    return dispatch(*ctx_, "launch_profile", {{"id", id}, {"workingDirectory", nullptr}});
  }
  std::vector<OJson> failures() {
    std::vector<OJson> out;
    for (const auto& [name, payload] : core_.shell.events()) {
      if (name == "launch-failed") out.push_back(payload);
    }
    return out;
  }

  // Started first: its bus is the one the core's children inherit.
  FakeNotifications notes_;
  testing::TestCore core_{Platform::linux_flavor(), {.home = "home", .data = "share"}};
  // gdbus from the system, no terminal or notify-send of the test's own.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  AppCtx* ctx_ = nullptr;
};

TEST_F(LaunchFailure, AnAppThatFailsAtOnceIsReportedThroughItsLauncherAndDirectly) {
  stand_in_claude(
      core_.home(),
      "echo 'starting up' >&2\necho 'fatal: cannot open display' >&2\necho 'not an error'\nexit 3\n");
  ctx_ = &core_.start();
  const std::string id = create("Desk's");
  const std::vector<std::string> lines = {"starting up", "fatal: cannot open display"};
  OJson expected = {{"id", id}, {"name", "Desk's"}, {"status", 3}, {"lines", lines}};

  Reply r = launch(id);
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  ASSERT_FALSE(r.value["wrapperPath"].is_null());
  ASSERT_TRUE(wait_until([&] { return failures().size() == 1; })) << core_.shell.lines().size();
  EXPECT_EQ(failures()[0], expected);

  ASSERT_TRUE(notes_.wait_for(1));
  auto note = notes_.received()[0];
  EXPECT_EQ(note.app_name, "Lumenary");
  EXPECT_EQ(note.summary, "Desk's did not start");
  EXPECT_EQ(note.body, "Claude Desktop exited with status 3.\nstarting up\nfatal: cannot open display");

  // Kept beside the profiles, never in the app's own data folder.
  const fs::path log = launch_log_file(core_.paths(), *Uuid::parse(id));
  EXPECT_TRUE(fs::exists(log));
  const std::string data = r.value["profile"]["dataDir"];
  EXPECT_NE(log.string().rfind(data + "/", 0), 0u) << log;
  Reply diagnostics = dispatch(*ctx_, "diagnostics", OJson::object());
  ASSERT_EQ(diagnostics.status, Reply::Status::Ok) << diagnostics.body();
  EXPECT_EQ(diagnostics.value["launchLogs"],
            OJson::array({{{"id", id}, {"name", "Desk's"}, {"lines", lines}}}));

  // The wrapper cannot be written: the direct start is watched the same way, and the log of
  // the start before is kept once.
  stand_in_claude(core_.home(), "echo 'second try failed' >&2\nexit 1\n");
  fs::remove_all(core_.paths().wrappers_root / "claude");
  write_text(core_.paths().wrappers_root / "claude", "not a folder");
  r = launch(id);
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
  ASSERT_TRUE(r.value["wrapperPath"].is_null());
  ASSERT_TRUE(wait_until([&] { return failures().size() == 2; }));
  expected["status"] = 1;
  expected["lines"] = {"second try failed"};
  EXPECT_EQ(failures()[1], expected);
  ASSERT_TRUE(notes_.wait_for(2));
  EXPECT_EQ(notes_.received()[1].body, "Claude Desktop exited with status 1.\nsecond try failed");
  EXPECT_EQ(testing::read_text(fs::path(log.string() + ".1")), "starting up\nfatal: cannot open display\n");
}

// 143, 130 and 137 end an app that was stopped, restarted or reset: no failure to report.
TEST_F(LaunchFailure, AStoppedAppIsNoFailure) {
  const fs::path stop_mark = core_.dir() / "ended by a stop";
  write_text(stop_mark, "");
  stand_in_claude(core_.home(), "if [ -e " + shell_quote(stop_mark.string()) +
                                    " ]; then kill -TERM $$; fi\necho 'broken' >&2\nexit 2\n");
  ctx_ = &core_.start();
  const std::string quits = create("Quits");
  const std::string fails = create("Fails");
  ASSERT_EQ(launch(quits).status, Reply::Status::Ok);
  const std::string launcher =
      (core_.paths().wrappers_root / "claude" / "Claude - Quits.app" / "Contents/MacOS/LumenaryLauncher")
          .string();
  ASSERT_TRUE(wait_until([&] { return testing::pids_mentioning(launcher).empty(); }));
  fs::remove(stop_mark);
  ASSERT_EQ(launch(fails).status, Reply::Status::Ok);
  ASSERT_TRUE(wait_until([&] { return !failures().empty(); }));
  ASSERT_TRUE(notes_.wait_for(1));
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0]["name"], "Fails");
  EXPECT_EQ(failures()[0]["status"], 2);
  ASSERT_EQ(notes_.received().size(), 1u);
  EXPECT_EQ(notes_.received()[0].summary, "Fails did not start");
}

}  // namespace
}  // namespace lumenary
