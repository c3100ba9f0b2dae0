#pragma once
// A countdown latch whose wait gives up after a bound, so that a fault in the
// code under test fails its test instead of hanging the test command.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cadra::testing {

class BoundedLatch {
 public:
  explicit BoundedLatch(int count) : count_(count) {}
  BoundedLatch(const BoundedLatch&) = delete;
  BoundedLatch& operator=(const BoundedLatch&) = delete;

  void count_down() {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && --count_ == 0) reached_zero_.notify_all();
  }

  // True once the count has reached zero; false when `bound` passed first.
  [[nodiscard]] bool wait(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return reached_zero_.wait_for(lock, bound, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards count_
  std::condition_variable reached_zero_;
  int count_;
};

}  // namespace cadra::testing
