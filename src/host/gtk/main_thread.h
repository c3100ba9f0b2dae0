#pragma once
// The GTK main loop owns every GTK and WebKit object. Other threads reach it
// only through these functions, which queue work with g_main_context_invoke
// (first in, first out at the default priority).
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace cadra::host::gtk {

// Records the calling thread as the main thread; called once at start-up.
void mark_main_thread();
bool on_main_thread();

// Queues the task on the main loop and returns at once.
void post_to_main(std::function<void()> task);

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
