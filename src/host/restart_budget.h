#pragma once
// When a window's web process ends, its pages load again in a new one; a
// process that keeps dying right after it started is not started again and
// again. A death is quick when it comes less than `quick` after the last
// restart; after `limit` quick deaths in a row the budget is spent, and only
// a fresh start by the user (reset) gives it back. Not thread-safe: one
// owner, one thread. A death that is not quick
// starts the count over.
#include <chrono>
#include <optional>

namespace cadra::host {

class RestartBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration kQuick = std::chrono::seconds(15);
  static constexpr int kLimit = 3;

  // Records a death at `now`; true when the process may start again, which
  // then counts as a restart at `now`.
  bool allow_restart(Clock::time_point now) {
    if (spent()) return false;
    const bool quick = last_restart_ && now - *last_restart_ < kQuick;
    quick_deaths_ = quick ? quick_deaths_ + 1 : 0;
    if (quick_deaths_ >= kLimit) return false;
    last_restart_ = now;
    return true;
  }

  bool spent() const { return quick_deaths_ >= kLimit; }

  // The user asked to start again: the next death is judged afresh.
  void reset() { *this = RestartBudget{}; }

 private:
  std::optional<Clock::time_point> last_restart_;
  int quick_deaths_ = 0;
};

}  // namespace cadra::host
