// The worker pool starts a worker only when a job finds every started one busy.
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace lumenary {
namespace {

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(WorkerPool, StartsWorkersOnlyWhenJobsNeedThem) {
  const size_t before = thread_count();
  {
    WorkerPool pool(4);
    EXPECT_EQ(thread_count(), before) << "a pool without jobs starts no thread";

    // The first job holds its worker until the second has run: the second needs a worker of its
    // own, as it would get with every worker started up front.
    std::promise<void> second_ran;
    std::shared_future<void> ran = second_ran.get_future().share();
    std::promise<bool> first_saw_it;
    auto first_done = first_saw_it.get_future();
    pool.spawn([ran, &first_saw_it] {
      first_saw_it.set_value(ran.wait_for(std::chrono::minutes(2)) == std::future_status::ready);
    });
    auto second = pool.run_blocking([&second_ran] {
      second_ran.set_value();
      return 7;
    });
    ASSERT_EQ(std::get<0>(second), 7);
    EXPECT_TRUE(first_done.get());

    // A burst never starts more than the pool's size.
    for (int i = 0; i < 32; ++i) pool.spawn([] {});
    pool.wait_idle();
    EXPECT_GE(thread_count(), before + 2);
    EXPECT_LE(thread_count(), before + 4);
  }
  EXPECT_EQ(thread_count(), before) << "the destructor joins every started worker";
}

}  // namespace
}  // namespace lumenary
