#include "preview/guarded.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace cadra::preview {
namespace {

TEST(Guarded, HolderThatReturnsLeavesTheLockUsable) {
  Guarded<int> value(1);
  {
    auto held = value.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  auto again = value.lock();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, 2);
}

// A thread that fails halfway through a change must not let others read the
// half-changed value.
TEST(Guarded, HolderThatFailsLeavesTheLockPoisonedForGood) {
  Guarded<int> value(1);
  EXPECT_THROW(
      {
        auto held = value.lock();
        **held = 99;
        throw std::runtime_error("failed mid-change");
      },
      std::runtime_error);
  EXPECT_FALSE(value.lock());
  EXPECT_FALSE(value.lock());
}

TEST(Guarded, ExceptionCaughtBeforeTheLockIsTakenDoesNotPoison) {
  Guarded<int> value(1);
  try {
    throw std::runtime_error("earlier failure");
  } catch (const std::runtime_error&) {
    auto held = value.lock();
    ASSERT_TRUE(held);
  }
  EXPECT_TRUE(value.lock());
}

// The main thread tries the writer lock and must never wait for it: a try
// gets nothing while another thread holds the lock or after a failed holder.
TEST(Guarded, TryLockTakesOnlyAFreeUnpoisonedLock) {
  Guarded<int> value(1);
  ASSERT_TRUE(value.try_lock());
  {
    auto held = value.lock();
    auto tried = std::async(std::launch::async, [&] { return value.try_lock().has_value(); });
    ASSERT_EQ(tried.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(tried.get());
  }
  auto taken = value.try_lock();
  ASSERT_TRUE(taken);
  **taken = 2;
  taken.reset();
  EXPECT_EQ(**value.lock(), 2);
  value.poison_for_test();
  EXPECT_FALSE(value.try_lock());
}

}  // namespace
}  // namespace cadra::preview
