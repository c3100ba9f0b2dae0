#include "host/gtk/delivery_order.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "host/gtk/main_thread.h"

namespace cadra::host::gtk {
namespace {

// Runs the main loop until `done` holds, for at most five seconds.
template <class Done>
bool run_main_loop_until(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// A command answered on the main thread must not overtake an event that a
// reader thread sent before it and that still waits on the main loop; with
// nothing waiting, the answer goes at once.
TEST(DeliveryOrder, SendingsRunInTheOrderSentAndAtOnceWhenNothingWaits) {
  mark_main_thread();
  std::vector<int> order;
  send_in_order([&] { order.push_back(1); });
  EXPECT_EQ(order, std::vector<int>{1});

  std::thread reader([&] {
    send_in_order([&] { order.push_back(2); });
    send_in_order([&] {
      order.push_back(3);
      // Sent while it runs, after everything sent before it ran.
      send_in_order([&] { order.push_back(5); });
    });
  });
  reader.join();
  send_in_order([&] { order.push_back(4); });
  EXPECT_EQ(order, std::vector<int>{1});

  ASSERT_TRUE(run_main_loop_until([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  send_in_order([&] { order.push_back(6); });
  EXPECT_EQ(order.back(), 6);
}

}  // namespace
}  // namespace cadra::host::gtk
