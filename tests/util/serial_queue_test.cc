#include "util/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_latch.h"
#include "support/refusing_thread_starter.h"
#include "support/when_destroyed.h"

namespace cadra {
namespace {

using testing::BoundedLatch;

void not_refused(const std::string& reason) { ADD_FAILURE() << "refused: " << reason; }

// Writes of one connection arrive while an earlier one is stuck behind a
// reader that stopped: they wait their turn and then run in the order they
// were posted, never two at once, although the pool has idle threads.
TEST(SerialQueue, TasksRunOneAtATimeInPostOrder) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  SerialQueue queue(pool);
  BoundedLatch first_running(1);
  BoundedLatch release(1);
  std::mutex order_mutex;  // guards order
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  BoundedLatch all_done(50);
  queue.post([&] {
    first_running.count_down();
    static_cast<void>(release.wait());
  }, not_refused);
  EXPECT_TRUE(first_running.wait());
  for (int i = 0; i < 50; ++i) {
    queue.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      all_done.count_down();
    }, not_refused);
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  release.count_down();
  EXPECT_TRUE(all_done.wait());
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// Two queues are independent: one stuck task holds up its own queue only.
TEST(SerialQueue, StuckQueueDoesNotHoldUpAnother) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  SerialQueue stuck(pool);
  SerialQueue other(pool);
  BoundedLatch release(1);
  BoundedLatch other_ran(1);
  stuck.post([&] { static_cast<void>(release.wait()); }, not_refused);
  other.post([&] { other_ran.count_down(); }, not_refused);
  EXPECT_TRUE(other_ran.wait());  // would time out if the queues shared one drain
  release.count_down();
}

TEST(SerialQueue, QueuedWorkStillRunsAfterTheQueueIsGone) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  BoundedLatch release(1);
  BoundedLatch second_ran(1);
  {
    SerialQueue queue(pool);
    queue.post([&] { static_cast<void>(release.wait()); }, not_refused);
    queue.post([&] { second_ran.count_down(); }, not_refused);
  }
  release.count_down();
  EXPECT_TRUE(second_ran.wait());
}

// A task that throws ends alone, as on the pool: the failure is told on
// standard error and the tasks behind it still run, in order. Until the
// queue caught it itself, the throw left the queue marked as draining with
// no drain running, and every later task waited for good.
TEST(SerialQueue, TaskThatThrowsEndsAloneAndTheQueueGoesOn) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  SerialQueue queue(pool);
  std::mutex order_mutex;  // guards order
  std::vector<int> order;
  BoundedLatch later_ran(3);
  ::testing::internal::CaptureStderr();
  queue.post([] { throw std::runtime_error("the disk went away"); }, not_refused);
  queue.post([] { throw 7; }, not_refused);
  for (int i = 0; i < 3; ++i) {
    queue.post([&, i] {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      later_ran.count_down();
    }, not_refused);
  }
  bool all_ran = later_ran.wait();
  std::string told = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all_ran);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(told.find("the disk went away"), std::string::npos) << told;
  EXPECT_NE(told.find("an exception of unknown type"), std::string::npos) << told;
}

// A write that the calling thread sends itself holds the queue: writes
// posted meanwhile wait behind it and run in order once it is done.
TEST(SerialQueue, TasksPostedDuringAClaimRunAfterItInOrder) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  SerialQueue queue(pool);
  ASSERT_TRUE(queue.claim_if_idle());
  EXPECT_FALSE(queue.claim_if_idle());
  std::mutex order_mutex;  // guards order
  std::vector<int> order;
  std::promise<void> all_ran;
  for (int i = 0; i < 3; ++i) {
    queue.post([&, i] {
      std::lock_guard lock(order_mutex);
      order.push_back(i);
      if (order.size() == 3) all_ran.set_value();
    }, not_refused);
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  queue.release_claim();
  ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // Once the queue has drained, the next claim succeeds; a claim released
  // with nothing posted leaves the queue idle.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!queue.claim_if_idle()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue.release_claim();
  EXPECT_TRUE(queue.claim_if_idle());
  queue.release_claim();
}

// The pool refuses the drain while another write joins the queue: both are
// refused with the pool's reason instead of waiting for a drain that never
// comes, and the next write, once threads start again, runs.
TEST(SerialQueue, RefusedDrainRefusesEveryWaitingTaskAndTheQueueGoesOn) {
  testing::RefusingThreadStarter threads;
  TaskPool pool(0, std::chrono::milliseconds(200), threads.starter());
  SerialQueue queue(pool);
  std::mutex refusals_mutex;  // guards refusals
  std::vector<std::string> refusals;
  auto refused = [&](std::string name) {
    return [&, name](const std::string& reason) {
      std::lock_guard lock(refusals_mutex);
      refusals.push_back(name + ": " + reason);
    };
  };
  std::atomic<int> refused_tasks_ran{0};
  threads.refuse = true;
  threads.before_refusal = [&] {
    queue.post([&] { refused_tasks_ran++; }, refused("second"));
  };

  queue.post([&] { refused_tasks_ran++; }, refused("first"));
  {
    std::lock_guard lock(refusals_mutex);
    EXPECT_EQ(refusals, (std::vector<std::string>{
                            "first: Could not start a thread: thread: Resource temporarily unavailable",
                            "second: Could not start a thread: thread: Resource temporarily unavailable"}));
  }

  threads.refuse = false;
  std::promise<void> third_ran;
  queue.post([&] { third_ran.set_value(); }, not_refused);
  EXPECT_EQ(third_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused_tasks_ran.load(), 0);
}

// The refusal of a task that ran holds a capture that posts to the same
// queue as it goes. Before, the drain destroyed the refusal with the queue's
// lock held and stopped on that lock for good, with the queue marked as
// draining. Pool and queue are leaked when the test fails, since destroying
// the pool would wait for the stuck thread.
TEST(SerialQueue, RefusalThatPostsToItsOwnQueueAsItGoesLeavesTheQueueServing) {
  auto* pool = new TaskPool(0, std::chrono::milliseconds(200));
  auto* queue = new SerialQueue(*pool);
  BoundedLatch posted_as_it_went(1);
  auto capture = testing::when_destroyed([queue, &posted_as_it_went] {
    queue->post([&posted_as_it_went] { posted_as_it_went.count_down(); }, not_refused);
  });
  queue->post([] {}, [capture = std::move(capture)](const std::string& reason) { not_refused(reason); });
  const bool served = posted_as_it_went.wait();
  EXPECT_TRUE(served);
  if (!served) return;
  delete queue;
  delete pool;
}

}  // namespace
}  // namespace cadra
