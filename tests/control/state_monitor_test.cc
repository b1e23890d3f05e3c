#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "control/state_monitor.h"
#include "control_support.h"

namespace lumenary {
namespace {

using namespace testing;

class StateMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_ = loop_.run([&] { return StateMonitor::start(home_.ctx()); });
    ASSERT_NE(monitor_, nullptr);
  }
  void TearDown() override {
    loop_.run([&] {
      monitor_.reset();
      return 0;
    });
  }

  std::vector<OJson> changes() {
    std::vector<OJson> out;
    for (const auto& [event, payload] : home_.shell.events())
      if (event == kStateChangedEvent) out.push_back(payload);
    return out;
  }
  // The first state-changed event, waited for; null when none comes.
  OJson next_change() {
    OJson got;
    wait_until([&] {
      auto seen = changes();
      if (seen.empty()) return false;
      got = seen.front();
      return true;
    });
    home_.shell.clear();
    return got;
  }

  // Runs `fn` on this thread while the loop waits, so every file event it causes is read at once.
  template <typename F>
  void holding_loop(F fn) {
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    post_to_main_loop([&held, released] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
    fn();
    release.set_value();
  }

  LoopThread loop_;
  ListenerHome home_;
  std::unique_ptr<StateMonitor> monitor_;
};

TEST_F(StateMonitorTest, HandEditsOfEitherFileAreToldOnce) {
  const StoragePaths& paths = home_.core().paths();
  Profile written = write_one_profile(paths.profiles_config, AppKind::ClaudeCli, "ByHand", "/x");
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["profiles"]})"));
  write_text(paths.preferences_file, R"({"theme":"dark"})");
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["preferences"]})"));
  // A burst of saves is one event naming both files. The loop is held through the burst, as a
  // busy machine may hold it, so the coalescing is shown without racing its window.
  holding_loop([&] {
    for (int i = 0; i < 20; ++i) {
      write_text(paths.preferences_file, R"({"theme":"light"})");
      ASSERT_EQ(dispatch(home_.ctx(), "rename_profile",
                         {{"id", written.id.to_string()}, {"name", "N" + std::to_string(i)}})
                    .status,
                Reply::Status::Ok);
    }
  });
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["profiles","preferences"]})"));
  // The page then reads what the file says.
  OJson listed = dispatch(home_.ctx(), "list_profiles", OJson::object()).value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "N19");
}

// A damaged file never replaces the list: it is not told, reading it is refused with the reader's
// error (never an empty or partial list), and no change is saved over it.
TEST_F(StateMonitorTest, ADamagedFileIsNotToldAndReplacesNothing) {
  const StoragePaths& paths = home_.core().paths();
  Profile kept = write_one_profile(paths.profiles_config, AppKind::ClaudeCli, "Kept", "/x");
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["profiles"]})"));
  std::string good = read_text(paths.profiles_config);
  std::string before = dispatch(home_.ctx(), "list_profiles", OJson::object()).body();
  const std::string damaged = "[{\"id\": broken";
  write_text(paths.profiles_config, damaged);
  // A later good change of the other file comes in an event of its own or with the damaged one
  // left out: either way the damaged file is never named.
  write_text(paths.preferences_file, R"({"theme":"dark"})");
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["preferences"]})"));
  Reply listed = dispatch(home_.ctx(), "list_profiles", OJson::object());
  EXPECT_EQ(listed.status, Reply::Status::CommandFailed);
  EXPECT_NE(listed.body().find("serialization error"), std::string::npos) << listed.body();
  Reply renamed = dispatch(home_.ctx(), "rename_profile", {{"id", kept.id.to_string()}, {"name", "Other"}});
  EXPECT_EQ(renamed.status, Reply::Status::CommandFailed);
  EXPECT_EQ(read_text(paths.profiles_config), damaged);
  // Mended, it is told again and read as it is.
  write_text(paths.profiles_config, good);
  EXPECT_EQ(next_change(), OJson::parse(R"({"files":["profiles"]})"));
  EXPECT_EQ(dispatch(home_.ctx(), "list_profiles", OJson::object()).body(), before);
}

}  // namespace
}  // namespace lumenary
