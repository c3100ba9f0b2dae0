#pragma once
// The GTK main loop owns every GTK and WebKit object. Other threads reach it
// only through these functions: tasks queued as idle sources at the default
// priority (first in, first out, before drawing and input), and signals.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "host/host.h"

namespace cadra::host::gtk {

// Records the calling thread as the main thread; called once at start-up.
void mark_main_thread();
bool on_main_thread();

// Queues the task on the main loop and returns at once. A task that throws
// fails alone, reported on standard error (run_task), as do signals' tasks.
void post_to_main(std::function<void()> task);

// A signal (host.h) on the default main context: a source of its own that
// waits until it is raised, then runs its task once and waits again.
// `prompt` runs at G_PRIORITY_DEFAULT, `below_drawing` at
// G_PRIORITY_DEFAULT_IDLE, under GTK's drawing and input.
std::unique_ptr<MainThreadSignal> main_loop_signal(MainPriority priority, std::function<void()> task);

// Runs the callable on the main thread and waits for its result. On the main
// thread itself it runs at once, so it never deadlocks on re-entry.
template <class F>
auto call_on_main(F&& callable) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return callable();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(callable));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  return result.get();
}

}  // namespace cadra::host::gtk
