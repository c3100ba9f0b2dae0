#include "util/task_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

namespace cadra {

void TaskPool::start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

TaskPool::TaskPool(size_t max_threads, std::chrono::milliseconds idle_exit, ThreadStarter start_thread)
    : max_threads_(max_threads), idle_exit_(idle_exit), start_thread_(std::move(start_thread)) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(queue_mutex_);
  stopping_ = true;
  queue_cv_.notify_all();
  exit_cv_.wait(lock, [this] { return threads_ == 0; });
}

Result<void> TaskPool::post(std::function<void()> task) {
  // A task the pool does not take is destroyed here, once the lock below
  // is released: a capture's destructor may post to this same pool.
  std::function<void()> not_taken;
  // The thread starts under the lock, so that a refused start takes back
  // exactly this task before any worker could have taken it.
  std::lock_guard lock(queue_mutex_);
  try {
    queue_.push_back(std::move(task));
  } catch (const std::exception& reason) {
    return error(std::string("Could not queue the task: ") + reason.what());
  }
  if (idle_ >= queue_.size() || (max_threads_ != 0 && threads_ >= max_threads_)) {
    queue_cv_.notify_one();
    return {};
  }
  try {
    start_thread_([this] { worker_loop(); });
  } catch (const std::exception& reason) {
    not_taken = std::move(queue_.back());
    queue_.pop_back();
    return error(std::string("Could not start a thread: ") + reason.what());
  }
  ++threads_;
  return {};
}

void TaskPool::worker_loop() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = queue_cv_.wait_for(lock, idle_exit_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke || queue_.empty()) {
        --threads_;
        exit_cv_.notify_all();
        return;
      }
    }
    {
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // A task that throws has failed on its own: whatever it was to answer
      // is answered as its captures go (an unanswered call answers that it
      // ended without an answer), and the pool goes on with the next one.
      run_task(task);
      // The task and its captures go here, before the lock is taken again:
      // a capture's destructor may answer a call or post to this same pool.
    }
    lock.lock();
  }
}

void run_task(const std::function<void()>& task) {
  auto report = [](const char* reason) { std::fprintf(stderr, "a task failed: %s\n", reason); };
  try {
    task();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("an exception of unknown type");
  }
}

size_t TaskPool::thread_count_for_test() const {
  std::lock_guard lock(queue_mutex_);
  return threads_;
}

TaskPool& worker_pool() {
  static TaskPool* pool =
      new TaskPool(std::max<size_t>(2, std::thread::hardware_concurrency()), std::chrono::hours(24 * 365));
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool(0, std::chrono::seconds(10));
  return *pool;
}

}  // namespace cadra
