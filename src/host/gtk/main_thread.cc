#include "host/gtk/main_thread.h"

#include <glib.h>

#include <thread>

#include "util/task_pool.h"

namespace cadra::host::gtk {
namespace {

std::thread::id main_thread_id;

// A task that throws (memory short, say) fails alone and is reported, as a
// worker's task does: an exception must never unwind through GLib's C frames,
// which would end the program.
gboolean run_posted(gpointer data) {
  run_task(*static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A source that is ready once its ready time is set to 0 and waits again,
// with a ready time of -1, as soon as it is dispatched. Setting the ready
// time takes the context's lock and wakes the loop, and allocates nothing.
struct SignalSource {
  GSource source;
  std::function<void()>* task;
};

gboolean dispatch_signal(GSource* source, GSourceFunc, gpointer) {
  // Waiting again before the task runs keeps a raise made while it runs.
  g_source_set_ready_time(source, -1);
  run_task(*reinterpret_cast<SignalSource*>(source)->task);
  return G_SOURCE_CONTINUE;
}

GSourceFuncs signal_funcs = {nullptr, nullptr, dispatch_signal, nullptr, nullptr, nullptr};

class LoopSignal final : public MainThreadSignal {
 public:
  LoopSignal(MainPriority priority, std::function<void()> task) : task_(std::move(task)) {
    source_ = g_source_new(&signal_funcs, sizeof(SignalSource));
    reinterpret_cast<SignalSource*>(source_)->task = &task_;
    g_source_set_priority(source_, priority == MainPriority::prompt ? G_PRIORITY_DEFAULT : G_PRIORITY_DEFAULT_IDLE);
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, nullptr);
  }
  ~LoopSignal() override {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  LoopSignal(const LoopSignal&) = delete;
  LoopSignal& operator=(const LoopSignal&) = delete;

  void raise() noexcept override { g_source_set_ready_time(source_, 0); }

 private:
  std::function<void()> task_;
  GSource* source_;
};

}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id; }

void post_to_main(std::function<void()> task) {
  // An idle source keeps the order in which tasks were queued.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)), delete_task);
}

std::unique_ptr<MainThreadSignal> main_loop_signal(MainPriority priority, std::function<void()> task) {
  return std::make_unique<LoopSignal>(priority, std::move(task));
}

}  // namespace cadra::host::gtk
