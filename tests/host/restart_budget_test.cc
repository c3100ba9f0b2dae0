/*
 * Checks that RestartBudget allows restarts until deaths come quickly in a row. Each case lists
 * deaths as offsets from a fixed start, each with what allow_restart must answer. The cases show
 * that a gap of 15 s or more since the death before starts the count over, while a shorter gap
 * counts as quick. The fourth death of a quick run is refused, and a refused budget stays refused
 * until reset.
 */
#include "host/restart_budget.h"

#include <gtest/gtest.h>

namespace cadra::host {
namespace {

using namespace std::chrono_literals;
using Clock = RestartBudget::Clock;

// Each step: seconds since the start, and whether the death may restart.
struct Step {
  int at_seconds;
  bool restarts;
};

struct Case {
  const char* name;
  std::vector<Step> deaths;
};

TEST(RestartBudget, AllowsRestartsUntilQuickDeathsInARowReachTheLimit) {
  const Case cases[] = {
      {"a single crash restarts", {{100, true}}},
      {"three quick deaths after the first restart stop it", {{0, true}, {5, true}, {10, true}, {14, false}}},
      {"a death after a long run starts the count over", {{0, true}, {5, true}, {10, true}, {60, true}, {65, true}}},
      {"the boundary of a quick death is exclusive", {{0, true}, {15, true}, {30, true}, {45, true}, {60, true}}},
      {"just under the boundary is quick", {{0, true}, {14, true}, {28, true}, {42, false}}},
      {"a stopped budget stays stopped", {{0, true}, {1, true}, {2, true}, {3, false}, {100, false}}},
  };
  for (const auto& test : cases) {
    RestartBudget budget;
    // A default time point serves as time zero, so each step's seconds are offsets from it.
    const Clock::time_point start{};
    for (const auto& step : test.deaths) {
      EXPECT_EQ(budget.allow_restart(start + std::chrono::seconds(step.at_seconds)), step.restarts)
          << test.name << " at " << step.at_seconds << " s";
    }
  }
}

TEST(RestartBudget, ResetGivesTheBudgetBack) {
  RestartBudget budget;
  const Clock::time_point start{};
  for (int second = 0; second < 3; ++second) ASSERT_TRUE(budget.allow_restart(start + std::chrono::seconds(second)));
  // The deaths at 0, 1 and 2 s were quick, so the one at 3 s is refused.
  ASSERT_FALSE(budget.allow_restart(start + 3s));
  // After reset, quick deaths at 4 and 5 s restart again, though a refused budget otherwise stays
  // refused.
  budget.reset();
  EXPECT_TRUE(budget.allow_restart(start + 4s));
  EXPECT_TRUE(budget.allow_restart(start + 5s));
}

}  // namespace
}  // namespace cadra::host
