/*
 * Tests that an AnswerChannel delivers exactly one answer: the first of several, one when threads
 * answer at once, a rejection when dropped unanswered, nothing when memory is short at the drop,
 * and one across a move.
 */
#include "app/answer_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "call_recorder.h"
#include "support/memory_short.h"

namespace cadra::app {
namespace {

using testing::AnswerLog;
using testing::rejected;
using testing::resolved;

// The log is shared with the callback, so it outlives the channel, whose destructor may still
// record into it.
AnswerChannel channel_into(const std::shared_ptr<AnswerLog>& log) {
  return AnswerChannel([log](CallAnswer answer) { log->record(std::move(answer)); });
}

TEST(AnswerChannel, FirstAnswerWinsAndLaterOnesAreIgnored) {
  auto log = std::make_shared<AnswerLog>();
  {
    auto channel = channel_into(log);
    channel.resolve(42);
    channel.reject("too late");
    channel.resolve(7);
    EXPECT_TRUE(channel.answered());
  }
  // Only resolve(42) reached the log; the reject and the second resolve after it were dropped.
  EXPECT_EQ(log->answers(), std::vector<CallAnswer>{resolved(42)});
}

// A task and a teardown path may both try to answer the same call; the page
// must still see exactly one answer.
TEST(AnswerChannel, ConcurrentAnswersDeliverExactlyOnce) {
  // Fifty rounds give the race more chances to overlap.
  for (int round = 0; round < 50; ++round) {
    auto log = std::make_shared<AnswerLog>();
    {
      auto channel = channel_into(log);
      // The latch releases all eight threads together so that their answers race; odd threads
      // resolve and even ones reject.
      std::latch start(8);
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          if (i % 2) {
            channel.resolve(i);
          } else {
            channel.reject("rejected by " + std::to_string(i));
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    // Only the count is checked, since which thread wins varies from round to round.
    ASSERT_EQ(log->answers().size(), 1u);
  }
}

TEST(AnswerChannel, DroppedChannelRejectsSoThePageNeverWaitsForever) {
  auto log = std::make_shared<AnswerLog>();
  { auto channel = channel_into(log); }
  EXPECT_EQ(log->answers(), std::vector<CallAnswer>{rejected(std::string(AnswerChannel::kUnansweredText))});
}

// An unanswered channel dropped while memory is short cannot build its
// rejection; its destructor must still return rather than end the program.
TEST(AnswerChannel, DroppedChannelWithoutMemoryLeftEndsQuietly) {
  auto log = std::make_shared<AnswerLog>();
  {
    auto channel = channel_into(log);
    // Set inside the scope, so the channel's destructor runs with it on; it is turned off right
    // after.
    cadra::testing::set_memory_short_on_this_thread(true);
  }
  cadra::testing::set_memory_short_on_this_thread(false);
  // The destructor returned and recorded nothing.
  EXPECT_TRUE(log->answers().empty());
}

TEST(AnswerChannel, MovingHandsTheAnswerOverWithoutAnsweringTwice) {
  auto log = std::make_shared<AnswerLog>();
  {
    auto first = channel_into(log);
    AnswerChannel second(std::move(first));
    // first no longer reaches the log, so only the answer from second is recorded.
    first.resolve("ignored: moved from");
    second.resolve("delivered");
  }
  EXPECT_EQ(log->answers(), std::vector<CallAnswer>{resolved("delivered")});
}

TEST(AnswerChannel, MovedOutChannelStillRejectsWhenItsNewOwnerDropsIt) {
  auto log = std::make_shared<AnswerLog>();
  {
    auto first = channel_into(log);
    AnswerChannel second(std::move(first));
  }
  // Dropping second rejects once; the moved-from first adds nothing when it is destroyed.
  EXPECT_EQ(log->answers(), std::vector<CallAnswer>{rejected(std::string(AnswerChannel::kUnansweredText))});
}

}  // namespace
}  // namespace cadra::app
