// Asynchronous dispatch under load: a two-thread command executor, a real stop that waits out its
// whole grace period, commands that run pool jobs, jobs that queue more jobs, and shutdown.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "process/process_table.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using namespace std::chrono_literals;
using testing::start;
using testing::Started;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;

// Replies of asynchronous dispatches, by call number, with the threads that delivered them.
class Replies {
 public:
  ReplyCallback slot(size_t index) {
    return [this, index](Reply reply) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (replies_.size() <= index) replies_.resize(index + 1);
      replies_[index].push_back(std::move(reply));
      threads_.insert(std::this_thread::get_id());
      at_[index] = std::chrono::steady_clock::now();
    };
  }
  size_t answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& r : replies_) n += r.empty() ? 0u : 1u;
    return n;
  }
  // The reply of one call, which must have come exactly once.
  Reply only(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_LT(index, replies_.size());
    if (index >= replies_.size()) return {};
    EXPECT_EQ(replies_[index].size(), 1u) << "call " << index;
    return replies_[index].empty() ? Reply{} : replies_[index].front();
  }
  std::set<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::chrono::steady_clock::time_point at(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return at_[index];
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<Reply>> replies_;
  std::set<std::thread::id> threads_;
  std::map<size_t, std::chrono::steady_clock::time_point> at_;
};

// Each test makes its core after its Replies, so the core's shutdown never answers into a
// Replies that is gone.
const testing::HomeLayout kHome = {.home = "", .data = std::nullopt};

class AsyncDispatch : public ::testing::Test {
 protected:
  // A real profile made through its command.
  OJson create(AppCtx& ctx, const std::string& kind, const std::string& name) {
    Reply r =
        dispatch(ctx, "create_profile", {{"args", {{"appKind", kind}, {"name", name}, {"color", "blue"}}}});
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    return r.value;
  }
};

TEST_F(AsyncDispatch, TwentyCommandsOnTwoThreadsWithARealStopAndJobsThatQueueJobs) {
  Replies replies;  // outlives the context, whose shutdown may still deliver replies
  testing::TestCore core(Platform::linux_flavor(), kHome);
  AppCtx* ctx = &core.open(2);
  const OJson work = create(*ctx, "claude", "Work");
  const std::string data = work["dataDir"];

  // A desktop app that ignores SIGTERM: the stop waits out its whole grace period, then kills it.
  TempDir mark;
  fs::path app = write_script(core.dir() / "Claude.app" / "Contents" / "MacOS" / "Claude",
                              "trap 'echo term >> \"$MARK/got\"' TERM\necho ready > \"$MARK/ready\"\n"
                              "while :; do sleep 1000 & wait; done\n");
  Started stubborn = start(app, {"--user-data-dir=" + data}, {{{"MARK", mark.path().string()}}, ""});
  ASSERT_TRUE(wait_until([&] { return fs::exists(mark / "ready"); }));
  // Its `sleep` child briefly runs as a fork carrying the app's command line.
  ASSERT_TRUE(wait_until(
      [&] { return find_profile_processes(read_proc_table(), data, AppKind::Claude).size() == 1; }));

  // A job that runs a nested job (inline on its worker) and queues a follow-up it does not wait for.
  CommandTable table = command_table();
  std::atomic<int> follow_ups{0};
  table.add({"chain", CommandEffect::ReadOnly, [&follow_ups](const ArgReader&) -> BoundCommand {
               return [&follow_ups](AppCtx& c) -> Result<OJson> {
                 return run_job(c, "chain", [&c, &follow_ups]() -> Result<OJson> {
                   auto inner = run_job(c, "chain inner", []() -> Result<OJson> { return OJson(7); });
                   c.pool.spawn([&follow_ups] { ++follow_ups; });
                   return inner;
                 });
               };
             }});

  struct Call {
    std::string name;
    OJson args;
  };
  std::vector<Call> calls = {{"stop_profile", {{"id", work["id"]}}}};
  for (int i = 0; i < 5; ++i) {
    calls.push_back(
        {"create_profile",
         {{"args", {{"appKind", "codex-cli"}, {"name", "P" + std::to_string(i)}, {"color", "green"}}}}});
  }
  for (int i = 0; i < 3; ++i) calls.push_back({"chain", OJson::object()});
  for (int i = 0; i < 4; ++i) calls.push_back({"list_profiles", OJson::object()});
  for (const char* name : {"get_preferences", "list_supported_apps", "get_shell_state", "list_history",
                           "app_metadata", "list_running_instances"}) {
    calls.push_back({name, OJson::object()});
  }
  calls.push_back({"update_profile_color", {{"id", work["id"]}, {"color", "purple"}}});
  ASSERT_EQ(calls.size(), 20u);

  const auto begin = std::chrono::steady_clock::now();
  for (size_t i = 0; i < calls.size(); ++i)
    dispatch_async(*ctx, table, calls[i].name, calls[i].args, replies.slot(i));
  ASSERT_TRUE(wait_until([&] { return replies.answered() == calls.size(); }, 60s)) << replies.answered();
  ctx->pool.wait_idle();

  for (size_t i = 0; i < calls.size(); ++i) {
    Reply r = replies.only(i);
    EXPECT_EQ(r.status, Reply::Status::Ok) << calls[i].name << ": " << r.body() << r.message;
  }
  EXPECT_EQ(replies.only(0).body(), "1");
  EXPECT_GE(replies.at(0) - begin, 2s);  // the grace period ran out before the forced phase
  EXPECT_TRUE(wait_until([&] { return ::kill(stubborn.pid, 0) != 0; }));
  EXPECT_EQ(testing::read_text(mark / "got"), "term\n");
  for (size_t i = 6; i < 9; ++i) EXPECT_EQ(replies.only(i).body(), "7");
  EXPECT_EQ(follow_ups, 3);
  // Every reply came from one of the executor's two threads, never from the caller's.
  const auto threads = replies.threads();
  EXPECT_LE(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  Reply list = dispatch(*ctx, "list_profiles", OJson::object());
  EXPECT_EQ(list.value.size(), 6u) << list.body();
  bool stopped = false;
  for (const auto& e : ctx->history.list()) stopped |= e.message == "stopped 1 process(es)";
  EXPECT_TRUE(stopped);
}

// A command that waits as long as it likes holds one executor thread, never the others.
TEST_F(AsyncDispatch, AWaitingCommandDoesNotHoldTheOthers) {
  Replies replies;
  testing::TestCore core(Platform::linux_flavor(), kHome);
  AppCtx* ctx = &core.open(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CommandTable table = command_table();
  table.add({"hold", CommandEffect::ReadOnly, [released](const ArgReader&) -> BoundCommand {
               return [released](AppCtx&) -> Result<OJson> {
                 released.wait();
                 return OJson("let go");
               };
             }});
  // Whatever happens below, the held command is let go before the context waits for it.
  struct LetGo {
    std::promise<void>& promise;
    ~LetGo() {
      try {
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  };
  LetGo let_go{release};

  dispatch_async(*ctx, table, "hold", OJson::object(), replies.slot(0));
  for (size_t i = 1; i <= 10; ++i)
    dispatch_async(*ctx, table, "list_profiles", OJson::object(), replies.slot(i));
  ASSERT_TRUE(wait_until([&] { return replies.answered() == 10; })) << replies.answered();
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return replies.answered() == 11; }));
  EXPECT_EQ(replies.only(0).body(), "\"let go\"");
}

TEST_F(AsyncDispatch, BridgeErrorsComeAtOnceOnTheCallersThread) {
  Replies replies;
  testing::TestCore core(Platform::linux_flavor(), kHome);
  AppCtx* ctx = &core.open(2);
  dispatch_async(*ctx, "no_such_command", OJson::object(), replies.slot(0));
  dispatch_async(*ctx, "rename_profile", {{"id", "nope"}, {"name", "x"}}, replies.slot(1));
  // Both answered before dispatch_async returned, so no waiting here.
  ASSERT_EQ(replies.answered(), 2u);
  EXPECT_EQ(replies.only(0).status, Reply::Status::BridgeError);
  EXPECT_EQ(replies.only(0).message, "command no_such_command not found");
  EXPECT_EQ(replies.only(1).status, Reply::Status::BridgeError);
  EXPECT_EQ(replies.threads(), (std::set<std::thread::id>{std::this_thread::get_id()}));
}

// Destroying the context runs what is still queued, while the pool and the store still exist.
TEST_F(AsyncDispatch, ShutdownRunsQueuedCommandsToTheirReplies) {
  Replies replies;
  testing::TestCore core(Platform::linux_flavor(), kHome);
  AppCtx* ctx = &core.open(2);
  for (size_t i = 0; i < 8; ++i) {
    dispatch_async(
        *ctx, "create_profile",
        {{"args", {{"appKind", "claude-cli"}, {"name", "S" + std::to_string(i)}, {"color", "gray"}}}},
        replies.slot(i));
  }
  core.close();
  ASSERT_EQ(replies.answered(), 8u);
  for (size_t i = 0; i < 8; ++i)
    EXPECT_EQ(replies.only(i).status, Reply::Status::Ok) << replies.only(i).body();
  auto stored = ProfileStore::load(core.paths().profiles_config);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 8u);
}

// Every worker busy with a job that waits on a nested job: the nested jobs run inline.
TEST(WorkerPoolNesting, AFullPoolOfWaitingJobsFinishes) {
  WorkerPool pool(2);
  std::latch both_running(2);
  std::atomic<int> sum{0};
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&] {
      both_running.arrive_and_wait();  // now no worker is free
      auto outer = pool.run_blocking([&] {
        auto inner = pool.run_blocking([] { return 20; });
        return std::get<0>(inner) + 1;
      });
      sum += std::get<0>(outer);
    });
  }
  pool.wait_idle();
  EXPECT_EQ(sum, 42);
}

}  // namespace
}  // namespace lumenary
