#include "preview/guarded.h"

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

}  // namespace
}  // namespace cadra::preview
