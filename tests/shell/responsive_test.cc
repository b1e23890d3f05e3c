// A stop waiting out its grace period does not hold up a list_profiles issued after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "commands/dispatcher.h"
#include "process/runner.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::TempDir;
using testing::wait_until;
using testing::write_script;

TEST(Responsive, ListProfilesAnswersWhileAStopWaitsForAStubbornApp) {
  testing::TestCore core(Platform::host(), {.home = "", .data = "xdg"});
  const TempDir& dir = core.dir();
  const std::string data = (dir / "xdg" / "Lumenary" / "Profiles" / "stubborn").string();
  const Profile p = testing::write_one_profile(dir / "xdg" / "Lumenary" / "profiles.json", AppKind::Claude,
                                               "Stubborn", data);

  // An app that notes SIGTERM and keeps running, so the stop waits its whole grace period.
  fs::path app = write_script(dir / "Claude.app" / "Contents" / "MacOS" / "Claude",
                              "trap 'echo term > \"$MARK/term\"' TERM\necho ready > \"$MARK/ready\"\n"
                              "while :; do sleep 1000 & wait; done\n");
  SpawnOptions options;
  options.env = {{"MARK", dir.path().string()}};
  auto pid = spawn_detached({app.string(), "--user-data-dir=" + data}, options);
  ASSERT_TRUE(pid.ok());
  testing::Started reaper{*pid};
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ready"); }));

  AppCtx& ctx = core.start();

  std::promise<Reply> stop_reply;
  std::atomic<bool> stop_done{false};
  dispatch_async(ctx, "stop_profile", OJson{{"id", p.id.to_string()}}, [&](Reply r) {
    stop_done = true;
    stop_reply.set_value(std::move(r));
  });
  // The stop has sent SIGTERM and now waits for an app that will not go.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "term"); }));

  std::promise<Reply> list_reply;
  std::atomic<bool> stop_done_when_listed{true};
  dispatch_async(ctx, "list_profiles", OJson::object(), [&](Reply r) {
    stop_done_when_listed = stop_done.load();
    list_reply.set_value(std::move(r));
  });
  Reply listed = list_reply.get_future().get();
  EXPECT_FALSE(stop_done_when_listed) << "list_profiles waited for the stop";
  ASSERT_EQ(listed.status, Reply::Status::Ok) << listed.body();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], p.id.to_string());

  Reply stopped = stop_reply.get_future().get();
  ASSERT_EQ(stopped.status, Reply::Status::Ok) << stopped.body();
  EXPECT_EQ(stopped.value, 1);
}

}  // namespace
}  // namespace lumenary
