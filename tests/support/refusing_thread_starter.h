#pragma once
// A thread starter for task pools that refuses, on request, the way a
// system out of threads does (std::thread throws EAGAIN); otherwise it starts
// real threads. A hook may run once, just before the next refusal, to act on
// the pool's users while the refusal is under way.
#include <atomic>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "util/task_pool.h"

namespace cadra::testing {

class RefusingThreadStarter {
 public:
  std::atomic<bool> refuse{false};
  std::function<void()> before_refusal;

  TaskPool::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (refuse.load()) {
        if (auto hook = std::exchange(before_refusal, nullptr)) hook();
        throw std::system_error(EAGAIN, std::generic_category(), "thread");
      }
      TaskPool::start_detached_thread(std::move(body));
    };
  }
};

}  // namespace cadra::testing
