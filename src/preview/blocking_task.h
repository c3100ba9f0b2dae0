#pragma once
// Waiting for work handed to the blocking pool from an asynchronous command.
// Work that fails instead of returning (an exception) becomes the command's
// error text, "Blocking task failed: " + its reason, so a broken task never
// takes the command's thread down.
#include <exception>
#include <future>
#include <string>
#include <utility>

#include "util/result.h"
#include "util/task_pool.h"

namespace cadra::preview {

inline Error failed_task(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& reason) {
    return error(std::string("Blocking task failed: ") + reason.what());
  } catch (...) {
    return error("Blocking task failed");
  }
}

template <class T>
Result<T> await_blocking(std::future<Result<T>> future) {
  try {
    return future.get();
  } catch (...) {
    return failed_task(std::current_exception());
  }
}

inline Result<void> await_blocking(std::future<void> future) {
  try {
    future.get();
    return {};
  } catch (...) {
    return failed_task(std::current_exception());
  }
}

// Runs `work` (which answers a Result) on the blocking pool and waits for it.
template <class F>
auto run_blocking(F&& work) {
  return await_blocking(blocking_pool().spawn(std::forward<F>(work)));
}

}  // namespace cadra::preview
