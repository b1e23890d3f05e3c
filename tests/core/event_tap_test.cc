/*
 * Checks that a tap installed by EventTapScope follows every job started while it is current,
 * including jobs those jobs start, and stays alive until the last of them ends. It also checks
 * that scopes nest, with the innermost receiving events. Recorder turns the tap's lifetime into a
 * future: its destructor fulfils the promise, so waiting on that future waits for the last
 * reference to drop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event_tap.h"
#include "core/worker_pool.h"

namespace lumenary {
namespace {

// Records what reaches it and fulfils `gone` when the last reference goes.
class Recorder final : public EventTap {
 public:
  // The promise must outlive the recorder, because the destructor sets its value exactly once when
  // the last shared_ptr to the tap is released.
  explicit Recorder(std::promise<std::vector<std::string>>* gone) : gone_(gone) {}
  ~Recorder() override { gone_->set_value(events_); }
  void deliver(std::string_view event, const OJson& payload) override {
    // deliver can run on several worker threads at once, so the shared vector is guarded; each
    // entry is the event name, a space and the compact payload, e.g. "in-the-command 1".
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + dump_compact(payload));
  }

 private:
  std::promise<std::vector<std::string>>* gone_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(EventTap, GoesWithEveryJobStartedUnderItAndEndsWithTheLast) {
  WorkerPool commands(2);
  WorkerPool background(2);
  std::promise<std::vector<std::string>> gone;
  auto done = gone.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> nested_started;
  {
    EventTapScope scope(std::make_shared<Recorder>(&gone));
    tap_event("on-the-caller", 0);
    commands.spawn([&] {
      tap_event("in-the-command", 1);
      // A background job the command leaves running: the tap lives on with it.
      background.spawn([&, released] {
        // Tells the main thread this job is running, so the later checks see it still holding the
        // tap rather than not yet started.
        nested_started.set_value();
        released.wait();
        tap_event("in-the-background", 2);
      });
      // The blocking job is tapped too; its event 3 lands before the background event 2 because
      // the background job waits for `released`.
      auto value = background.run_blocking([] {
        tap_event("in-a-blocking-job", 3);
        return 4;
      });
      EXPECT_EQ(std::get<int>(value), 4);
    });
  }
  // Outside the scope nothing is tapped, and the call is not over while its job runs.
  tap_event("after-the-scope", 5);
  // The scope has ended on this thread, so "after-the-scope 5" never reaches the recorder.
  EXPECT_EQ(current_event_tap(), nullptr);
  nested_started.get_future().wait();
  commands.wait_idle();
  // A zero wait only polls: the recorder must not be destroyed yet, even though the scope and the
  // command job are finished, because the background job still holds it.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  std::vector<std::string> events = done.get();
  std::vector<std::string> expected = {"on-the-caller 0", "in-the-command 1", "in-a-blocking-job 3",
                                       "in-the-background 2"};
  EXPECT_EQ(events, expected);
}

TEST(EventTap, ScopesNestAndJobsWithoutOneStayUntapped) {
  std::promise<std::vector<std::string>> outer_gone;
  std::promise<std::vector<std::string>> inner_gone;
  auto outer_events = outer_gone.get_future();
  auto inner_events = inner_gone.get_future();
  WorkerPool pool(1);
  std::atomic<bool> untapped{false};
  // A worker job spawned with no scope current sees no tap.
  pool.spawn([&] { untapped = current_event_tap() == nullptr; });
  pool.wait_idle();
  EXPECT_TRUE(untapped);
  {
    EventTapScope outer(std::make_shared<Recorder>(&outer_gone));
    {
      EventTapScope inner(std::make_shared<Recorder>(&inner_gone));
      tap_event("inner", 1);
    }
    tap_event("outer", 2);
  }
  // Each get() blocks until that recorder is destroyed; each recorder saw only the event sent
  // while it was innermost.
  EXPECT_EQ(inner_events.get(), std::vector<std::string>{"inner 1"});
  EXPECT_EQ(outer_events.get(), std::vector<std::string>{"outer 2"});
}

}  // namespace
}  // namespace lumenary
