#include "util/serial_queue.h"

#include <exception>
#include <utility>

namespace cadra {

SerialQueue::SerialQueue(TaskPool& pool) : pool_(pool), state_(std::make_shared<State>()) {}

void SerialQueue::post(std::function<void()> task, Refused refused) {
  Item item{std::move(task), std::move(refused)};
  {
    std::unique_lock lock(state_->mutex);
    try {
      state_->items.push_back(std::move(item));
    } catch (const std::exception& reason) {
      // push_back changed nothing: the item is still ours to refuse.
      lock.unlock();
      item.refused(std::string("Could not queue the task: ") + reason.what());
      return;
    }
    if (state_->draining) return;
    state_->draining = true;
  }
  start_drain();
}

bool SerialQueue::claim_if_idle() {
  std::lock_guard lock(state_->mutex);
  if (state_->draining) return false;
  state_->draining = true;
  return true;
}

void SerialQueue::release_claim() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      state_->draining = false;
      return;
    }
  }
  start_drain();
}

void SerialQueue::start_drain() {
  auto drain_posted = pool_.post([state = state_] { drain(state); });
  if (drain_posted) return;
  // Whatever was posted meanwhile counted on this drain too.
  std::deque<Item> stranded;
  {
    std::lock_guard lock(state_->mutex);
    stranded.swap(state_->items);
    state_->draining = false;
  }
  for (Item& waiting : stranded) waiting.refused(drain_posted.error());
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
  while (true) {
    // The whole item leaves the queue, so that its task and its `refused`
    // are destroyed with the lock released: a capture's destructor may post
    // to this same queue.
    Item item;
    {
      std::lock_guard lock(state->mutex);
      if (state->items.empty()) {
        state->draining = false;
        return;
      }
      item = std::move(state->items.front());
      state->items.pop_front();
    }
    // A task that throws ends alone, as on the pool: the drain must go on,
    // or the queue stays marked as draining with no drain to run its tasks.
    run_task(item.task);
  }
}

}  // namespace cadra
