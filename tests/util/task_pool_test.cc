#include "util/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace cadra {
namespace {

// A download that blocks for its whole length must not keep a second piece of
// blocking work waiting: the blocking pool grows instead.
TEST(TaskPool, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  std::latch all_running(4);
  std::latch release(1);
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      all_running.count_down();
      release.wait();
    });
  }
  all_running.wait();  // would hang if the pool did not grow to four threads
  EXPECT_EQ(pool.thread_count_for_test(), 4u);
  release.count_down();
}

TEST(TaskPool, SpawnHandsBackTheResult) {
  TaskPool pool(2, std::chrono::milliseconds(200));
  auto future = pool.spawn([] { return 42; });
  EXPECT_EQ(future.get(), 42);
}

TEST(TaskPool, BoundedPoolRunsEveryTaskQueuedBehindBusyThreads) {
  TaskPool pool(2, std::chrono::milliseconds(200));
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 50; ++i) futures.push_back(pool.spawn([&] { done++; }));
  for (auto& f : futures) f.get();
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(pool.thread_count_for_test(), 2u);
}

}  // namespace
}  // namespace cadra
