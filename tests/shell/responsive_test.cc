// A stop or a restart waiting out its grace period does not hold up the commands issued after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>

#include "commands/dispatcher.h"
#include "process/runner.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::wait_until;
using testing::write_script;

// One profile whose app notes SIGTERM and keeps running, so a stop waits its whole grace period;
// and the core of this process over the same home.
class Responsive : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path xdg = core_.dir() / "xdg" / "Lumenary";
    const std::string data = (xdg / "Profiles" / "stubborn").string();
    profile_ = testing::write_one_profile(xdg / "profiles.json", AppKind::Claude, "Stubborn", data);

    // No child: a fork briefly carries the app's command line and would count as a second
    // process of the profile. It blocks on a pipe it holds both ends of instead.
    fs::path app =
        write_script(core_.dir() / "Claude.app" / "Contents" / "MacOS" / "Claude",
                     "trap 'echo term > \"$MARK/term\"' TERM\n"
                     "mkfifo \"$MARK/hold\"\nexec 3<>\"$MARK/hold\"\necho ready > \"$MARK/ready\"\n"
                     "while :; do read -r -t 1000 -u 3 _; done\n");
    SpawnOptions options;
    options.env = {{"MARK", core_.dir().path().string()}};
    auto pid = spawn_detached({app.string(), "--user-data-dir=" + data}, options);
    ASSERT_TRUE(pid.ok());
    app_ = std::make_unique<testing::Started>(*pid);
    ASSERT_TRUE(wait_until([&] { return fs::exists(core_.dir() / "ready"); }));
    ctx_ = &core_.start();
  }

  void TearDown() override {
    core_.close();
    app_.reset();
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
    EXPECT_TRUE(wait_until([&] { return fs::exists(core_.dir() / "term"); }));
    return answer;
  }

  testing::TestCore core_{Platform::host(), {.home = "", .data = "xdg"}};
  Profile profile_;
  std::unique_ptr<testing::Started> app_;
  AppCtx* ctx_ = nullptr;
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
