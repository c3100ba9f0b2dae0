#include "host/gtk/delivery_order.h"

#include <atomic>

#include "host/gtk/main_thread.h"

namespace cadra::host::gtk {
namespace {

// Sendings queued and not yet run.
std::atomic<unsigned> queued_sendings{0};

}  // namespace

bool may_send_now() { return on_main_thread() && queued_sendings.load(std::memory_order_acquire) == 0; }

void queue_sending(std::function<void()> sending) {
  queued_sendings.fetch_add(1, std::memory_order_acq_rel);
  post_to_main([sending = std::move(sending)] {
    // Counted out first: what this sending sends in turn comes after it.
    queued_sendings.fetch_sub(1, std::memory_order_acq_rel);
    sending();
  });
}

}  // namespace cadra::host::gtk
