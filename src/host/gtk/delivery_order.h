#pragma once
// What the program sends to its pages (answers, events, channel messages)
// reaches them in the order it was sent, from whichever thread. Each sending
// runs on the main thread, which owns the pages and the bridge's sockets:
// sent from another thread, it is queued on the main loop; sent on the main
// thread, it runs at once unless something sent earlier is still queued, in
// which case it is queued behind it. Running at once spares a turn of the
// main loop for the answers of the commands that answer where they run.
#include <functional>
#include <utility>

namespace cadra::host::gtk {

// True on the main thread while no sending is queued.
bool may_send_now();
// Queues the sending behind those queued before it.
void queue_sending(std::function<void()> sending);

template <class Sending>
void send_in_order(Sending&& sending) {
  if (may_send_now()) {
    sending();
  } else {
    queue_sending(std::function<void()>(std::forward<Sending>(sending)));
  }
}

}  // namespace cadra::host::gtk
