#pragma once
// The asynchronous runtime of the native side: a fixed pool of workers for
// command tasks and a blocking pool that grows on demand, so that long
// blocking work (a download, a listener bind, a join) never starves the rest.
//
// Both pools are created on first use and live until the process ends; their
// threads are never joined at exit (the process ends inside the event loop).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "util/result.h"

namespace cadra {

class TaskPool {
 public:
  // Starts a detached thread that runs `body`; throws (std::system_error,
  // std::bad_alloc) when the system cannot give one.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  static void start_detached_thread(std::function<void()> body);

  // max_threads == 0 means unbounded: a task that finds no idle thread gets a new one.
  TaskPool(size_t max_threads, std::chrono::milliseconds idle_exit, ThreadStarter start_thread = start_detached_thread);
  // Finishes the queued tasks, then waits for every thread to leave.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a pool thread. A task that needs a new thread which the
  // system refuses, or that cannot be queued, is not taken: the answer says
  // why, and the pool goes on serving later tasks. An exception escaping a
  // task ends that task alone: it is reported on standard error, the task and
  // its captures are destroyed, and the pool goes on. A task and its captures
  // are destroyed, run or not, while the pool holds no lock, so a capture's
  // destructor may answer a call or post to this same pool.
  Result<void> post(std::function<void()> task);

  // Runs the callable and hands its result (or exception) back through the
  // future; a callable that could not be posted leaves the reason there as a
  // std::runtime_error. Dropping the future lets the work run detached.
  template <class F>
  auto spawn(F&& callable) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(callable));
    auto future = task->get_future();
    if (auto posted = post([task] { (*task)(); }); !posted) {
      std::promise<R> refused;
      refused.set_exception(std::make_exception_ptr(std::runtime_error(posted.error())));
      return refused.get_future();
    }
    return future;
  }

  size_t thread_count_for_test() const;

 private:
  void worker_loop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  const ThreadStarter start_thread_;
  mutable std::mutex queue_mutex_;  // guards queue_, threads_, idle_
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable exit_cv_;
};

// Runs a task to its end on the calling thread. An exception escaping it
// ends that task alone: it is reported on standard error and goes no
// further, so that whatever runs tasks one after another goes on.
void run_task(const std::function<void()>& task);

// The process-wide pools.
TaskPool& worker_pool();
TaskPool& blocking_pool();

}  // namespace cadra
