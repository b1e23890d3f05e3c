// A stop waiting out its grace period does not hold up a list_profiles issued after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "app/startup.h"
#include "commands/dispatcher.h"
#include "process/runner.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;

TEST(Responsive, ListProfilesAnswersWhileAStopWaitsForAStubbornApp) {
  TempDir dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (dir / "xdg").string()};
  const std::string data = (dir / "xdg" / "Lumenary" / "Profiles" / "stubborn").string();
  Profile p;
  p.id = Uuid::new_v4();
  p.app_kind = AppKind::Claude;
  p.name = "Stubborn";
  p.data_dir = data;
  p.created_at = Timestamp::now();
  testing::write_text(dir / "xdg" / "Lumenary" / "profiles.json", serialize_profiles({p}));

  // An app that notes SIGTERM and keeps running, so the stop waits its whole grace period.
  fs::path app = write_script(dir / "Claude.app" / "Contents" / "MacOS" / "Claude",
                              "trap 'echo term > \"$MARK/term\"' TERM\necho ready > \"$MARK/ready\"\n"
                              "while :; do sleep 1000 & wait; done\n");
  SpawnOptions options;
  options.env = {{"MARK", dir.path().string()}};
  auto pid = spawn_detached({app.string(), "--user-data-dir=" + data}, options);
  ASSERT_TRUE(pid.ok());
  struct Reaper {
    pid_t pid;
    ~Reaper() { ::kill(-pid, SIGKILL); }
  } reaper{*pid};
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "ready"); }));

  NullShell shell;
  auto started = start_core(Platform::host(), shell);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AppCtx>>(started)) << std::get<std::string>(started);
  AppCtx& ctx = *std::get<std::unique_ptr<AppCtx>>(started);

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
