// A stop or a restart waiting out its grace period does not hold up the commands issued after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>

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

// One profile whose app notes SIGTERM and keeps running, so a stop waits its whole grace period;
// and the core of this process over the same home.
class Responsive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string data = (dir_ / "xdg" / "Lumenary" / "Profiles" / "stubborn").string();
    profile_.id = Uuid::new_v4();
    profile_.app_kind = AppKind::Claude;
    profile_.name = "Stubborn";
    profile_.data_dir = data;
    profile_.created_at = Timestamp::now();
    testing::write_text(dir_ / "xdg" / "Lumenary" / "profiles.json", serialize_profiles({profile_}));

    fs::path app = write_script(dir_ / "Claude.app" / "Contents" / "MacOS" / "Claude",
                                "trap 'echo term > \"$MARK/term\"' TERM\necho ready > \"$MARK/ready\"\n"
                                "while :; do sleep 1000 & wait; done\n");
    SpawnOptions options;
    options.env = {{"MARK", dir_.path().string()}};
    auto pid = spawn_detached({app.string(), "--user-data-dir=" + data}, options);
    ASSERT_TRUE(pid.ok());
    app_group_ = *pid;
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / "ready"); }));

    auto started = start_core(Platform::host(), shell_);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AppCtx>>(started)) << std::get<std::string>(started);
    ctx_ = std::move(std::get<std::unique_ptr<AppCtx>>(started));
  }

  void TearDown() override {
    ctx_.reset();
    if (app_group_ > 0) ::kill(-app_group_, SIGKILL);
  }

  // Dispatches `command` on the profile and returns once it has sent SIGTERM and waits for an
  // app that will not go.
  std::future<Reply> start_in_grace_period(const std::string& command, OJson args) {
    args["id"] = profile_.id.to_string();
    auto reply = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answer = reply->get_future();
    dispatch_async(*ctx_, command, args, [this, reply](Reply r) {
      done_ = true;
      reply->set_value(std::move(r));
    });
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir_ / "term"); }));
    return answer;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_ / "xdg").string()};
  Profile profile_;
  pid_t app_group_ = 0;
  NullShell shell_;
  std::unique_ptr<AppCtx> ctx_;
  std::atomic<bool> done_{false};
};

TEST_F(Responsive, ListProfilesAnswersWhileAStopWaitsForAStubbornApp) {
  std::future<Reply> stop_reply = start_in_grace_period("stop_profile", OJson::object());

  std::promise<Reply> list_reply;
  std::atomic<bool> stop_done_when_listed{true};
  dispatch_async(*ctx_, "list_profiles", OJson::object(), [&](Reply r) {
    stop_done_when_listed = done_.load();
    list_reply.set_value(std::move(r));
  });
  Reply listed = list_reply.get_future().get();
  EXPECT_FALSE(stop_done_when_listed) << "list_profiles waited for the stop";
  ASSERT_EQ(listed.status, Reply::Status::Ok) << listed.body();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], profile_.id.to_string());

  Reply stopped = stop_reply.get();
  ASSERT_EQ(stopped.status, Reply::Status::Ok) << stopped.body();
  EXPECT_EQ(stopped.value, 1);
}

// The restart's stop holds no lock either: a delete issued during its grace period goes ahead,
// and the restart's launch then answers as a launch of a deleted profile does.
TEST_F(Responsive, DeleteGoesAheadWhileARestartWaitsAndTheRestartFindsNoProfile) {
  std::future<Reply> restart_reply =
      start_in_grace_period("restart_profile", OJson{{"workingDirectory", nullptr}});

  Reply deleted =
      dispatch(*ctx_, "delete_profile", OJson{{"id", profile_.id.to_string()}, {"wipeData", false}});
  EXPECT_FALSE(done_.load()) << "delete_profile waited for the restart";
  ASSERT_EQ(deleted.status, Reply::Status::Ok) << deleted.body();

  Reply restarted = restart_reply.get();
  EXPECT_EQ(restarted.status, Reply::Status::CommandFailed);
  EXPECT_EQ(restarted.body(), dump_compact(OJson(CommandError::profile_not_found().display())));
}

}  // namespace
}  // namespace lumenary
