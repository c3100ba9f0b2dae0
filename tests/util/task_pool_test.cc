#include "util/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include "support/bounded_latch.h"
#include "support/refusing_thread_starter.h"
#include "support/when_destroyed.h"

namespace cadra {
namespace {

// A download that blocks for its whole length must not keep a second piece of
// blocking work waiting: the blocking pool grows instead.
TEST(TaskPool, BlockingPoolGrowsWhileEveryThreadIsBusy) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  testing::BoundedLatch all_running(4);
  testing::BoundedLatch release(1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.post([&] {
      all_running.count_down();
      static_cast<void>(release.wait());
    }).ok());
  }
  EXPECT_TRUE(all_running.wait());  // times out if the pool did not grow to four threads
  EXPECT_EQ(pool.thread_count_for_test(), 4u);
  release.count_down();
}

TEST(TaskPool, SpawnHandsBackTheResult) {
  TaskPool pool(2, std::chrono::milliseconds(200));
  auto future = pool.spawn([] { return 42; });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(future.get(), 42);
}

TEST(TaskPool, BoundedPoolRunsEveryTaskQueuedBehindBusyThreads) {
  TaskPool pool(2, std::chrono::milliseconds(200));
  std::atomic<int> done{0};
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 50; ++i) futures.push_back(pool.spawn([&] { done++; }));
  for (auto& f : futures) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(pool.thread_count_for_test(), 2u);
}

// A system out of threads refuses the task, not the program: the post says
// why, the refused task never runs, and once threads can start again the
// pool serves as before.
TEST(TaskPool, TaskThatGetsNoThreadIsRefusedWithTheReasonAndThePoolGoesOn) {
  testing::RefusingThreadStarter threads;
  TaskPool pool(0, std::chrono::milliseconds(200), threads.starter());
  std::atomic<bool> refused_task_ran{false};
  threads.refuse = true;

  Result<void> posted = pool.post([&] { refused_task_ran = true; });
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error(), "Could not start a thread: thread: Resource temporarily unavailable");
  auto spawned = pool.spawn([] { return 1; });
  ASSERT_EQ(spawned.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    spawned.get();
    ADD_FAILURE() << "a refused spawn handed back a result";
  } catch (const std::runtime_error& reason) {
    EXPECT_STREQ(reason.what(), "Could not start a thread: thread: Resource temporarily unavailable");
  }
  EXPECT_EQ(pool.thread_count_for_test(), 0u);

  threads.refuse = false;
  auto later = pool.spawn([] { return 2; });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(later.get(), 2);
  EXPECT_FALSE(refused_task_ran.load());
}

// A task that throws ends alone: its captures go (an answer channel among
// them answers its call that way), and the same thread runs the next task.
TEST(TaskPool, TaskThatThrowsEndsAloneAndThePoolGoesOn) {
  TaskPool pool(1, std::chrono::milliseconds(200));
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  ASSERT_TRUE(pool.post([captured = std::move(captured)] { throw std::bad_alloc(); }).ok());
  ASSERT_TRUE(pool.post([] { throw 7; }).ok());
  auto later = pool.spawn([] { return 3; });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(later.get(), 3);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(pool.thread_count_for_test(), 1u);
}

// Runs `work` on a thread of its own and answers whether it finished within
// ten seconds; a thread that did not stays where it is stuck.
bool finishes_in_time(std::function<void()> work) {
  auto done = std::make_shared<testing::BoundedLatch>(1);
  std::thread([work = std::move(work), done] {
    work();
    done->count_down();
  }).detach();
  return done->wait();
}

// A task's capture posts to the task's own pool when it goes, as an answer
// channel whose delivery is queued there would. Before, the worker destroyed
// the task with the pool's lock taken again, stopped on that lock for good,
// and every later post from any thread waited for it. The pool is leaked
// when the test fails, since destroying it would wait for that thread.
TEST(TaskPool, CaptureThatPostsToItsOwnPoolAsItGoesLeavesThePoolServing) {
  auto* pool = new TaskPool(1, std::chrono::milliseconds(200));
  testing::BoundedLatch posted_as_it_went(1);
  auto capture = testing::when_destroyed([pool, &posted_as_it_went] {
    EXPECT_TRUE(pool->post([&posted_as_it_went] { posted_as_it_went.count_down(); }).ok());
  });
  ASSERT_TRUE(pool->post([capture = std::move(capture)] {}).ok());
  const bool served = posted_as_it_went.wait() && finishes_in_time([pool] {
    auto later = pool->spawn([] { return 4; });
    EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  });
  EXPECT_TRUE(served);
  if (served) delete pool;
}

// The same capture on a task the pool refuses for want of a thread: the
// refused task goes without the lock held, its capture's own post is refused
// in turn, and nothing waits.
TEST(TaskPool, RefusedTaskWhoseCapturePostsToThePoolAsItGoesLeavesThePoolServing) {
  testing::RefusingThreadStarter threads;
  auto* pool = new TaskPool(0, std::chrono::milliseconds(200), threads.starter());
  threads.refuse = true;
  std::atomic<bool> post_as_it_went_refused{false};
  auto capture = testing::when_destroyed([pool, &post_as_it_went_refused] {
    post_as_it_went_refused = !pool->post([] {}).ok();
  });
  std::atomic<bool> refused{false};
  const bool served = finishes_in_time([&, capture = std::move(capture)]() mutable {
    refused = !pool->post([capture = std::move(capture)] {}).ok();
  });
  ASSERT_TRUE(served);
  EXPECT_TRUE(refused.load());
  EXPECT_TRUE(post_as_it_went_refused.load());
  threads.refuse = false;
  auto later = pool->spawn([] { return 5; });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(later.get(), 5);
  delete pool;
}

}  // namespace
}  // namespace cadra
