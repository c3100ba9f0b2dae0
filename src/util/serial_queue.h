#pragma once
// Work that must run one piece at a time, in the order it was queued, on a
// task pool: the writes of one connection, for example, which may block on a
// slow reader and must never overtake or interleave with each other.
//
// Contract:
// - `post` never blocks and never runs the work itself; any thread may call
//   it. Tasks run one after another, each after the one posted before it has
//   returned, on whichever pool thread drains the queue. While tasks are
//   queued, one pool task drains them; an empty queue holds no thread.
// - When the pool refuses the drain (no thread could be started), every task
//   waiting for it is dropped and its `refused` runs instead, with the
//   pool's reason, on the thread that posted; the queue is then empty and the
//   next post tries the pool again. A task that cannot even be queued has its
//   `refused` run the same way.
// - `claim_if_idle` lets the calling thread do one piece of work itself when
//   nothing is queued or running (a write that the socket takes at once):
//   until `release_claim`, posted tasks wait behind it as behind a running
//   task, and the release starts the drain for them.
// - The queue's state outlives the object while a drain is running, so the
//   queue may be destroyed with work still queued: that work still runs.
// - An exception escaping a task ends that task alone, as on the pool: it is
//   reported on standard error, and the next task runs.
// - A task and its `refused` are destroyed while the queue holds no lock, so
//   a capture's destructor may post to this same queue.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/task_pool.h"

namespace cadra {

class SerialQueue {
 public:
  using Refused = std::function<void(const std::string& reason)>;

  explicit SerialQueue(TaskPool& pool);
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task, Refused refused);

  // True when the queue was idle and is now held by the caller, who must
  // call release_claim once its own work is done.
  bool claim_if_idle();
  // Ends a claim; tasks posted meanwhile start on the pool, or are refused
  // as in post() when the pool refuses the drain.
  void release_claim();

 private:
  struct Item {
    std::function<void()> task;
    Refused refused;
  };
  struct State {
    std::mutex mutex;  // guards items and draining
    std::deque<Item> items;
    bool draining = false;
  };
  static void drain(const std::shared_ptr<State>& state);
  // Posts the drain of a queue marked as draining.
  void start_drain();

  TaskPool& pool_;
  const std::shared_ptr<State> state_;
};

}  // namespace cadra
