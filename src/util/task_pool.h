#pragma once
// The asynchronous runtime of the native side: a fixed pool of workers for
// command tasks and a blocking pool that grows on demand, so that long
// blocking work (a download, a listener bind, a join) never starves the rest.
//
// Both pools are created on first use and live until the process ends; their
// threads are never joined at exit (the process ends inside the event loop).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace cadra {

class TaskPool {
 public:
  // max_threads == 0 means unbounded: a task that finds no idle thread gets a new one.
  TaskPool(size_t max_threads, std::chrono::milliseconds idle_exit);
  // Finishes the queued tasks, then waits for every thread to leave.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a pool thread. An exception escaping a task is a bug:
  // fatal stop.
  void post(std::function<void()> task);

  // Runs the callable and hands its result (or exception) back through the
  // future. Dropping the future lets the work run detached.
  template <class F>
  auto spawn(F&& callable) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(callable));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  size_t thread_count_for_test() const;

 private:
  void worker_loop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  mutable std::mutex queue_mutex_;  // guards queue_, threads_, idle_
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::condition_variable exit_cv_;
};

// The process-wide pools.
TaskPool& worker_pool();
TaskPool& blocking_pool();

}  // namespace cadra
