#include "util/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <vector>

namespace cadra {
namespace {

// Writes of one connection arrive while an earlier one is stuck behind a
// reader that stopped: they wait their turn and then run in the order they
// were posted, never two at once, although the pool has idle threads.
TEST(SerialQueue, TasksRunOneAtATimeInPostOrder) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  SerialQueue queue(pool);
  std::latch first_running(1);
  std::latch release(1);
  std::mutex order_mutex;  // guards order
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::latch all_done(50);
  queue.post([&] {
    first_running.count_down();
    release.wait();
  });
  first_running.wait();
  for (int i = 0; i < 50; ++i) {
    queue.post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      running.fetch_sub(1);
      all_done.count_down();
    });
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());
  }
  release.count_down();
  all_done.wait();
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
  std::latch release(1);
  std::latch other_ran(1);
  stuck.post([&] { release.wait(); });
  other.post([&] { other_ran.count_down(); });
  other_ran.wait();  // would hang if the queues shared one drain
  release.count_down();
}

TEST(SerialQueue, QueuedWorkStillRunsAfterTheQueueIsGone) {
  TaskPool pool(0, std::chrono::milliseconds(200));
  std::latch release(1);
  std::latch second_ran(1);
  {
    SerialQueue queue(pool);
    queue.post([&] { release.wait(); });
    queue.post([&] { second_ran.count_down(); });
  }
  release.count_down();
  second_ran.wait();
}

}  // namespace
}  // namespace cadra
