#include "util/heap_trim.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "util/task_pool.h"

namespace cadra {
namespace {

// Large calls often come in bursts; one trim after the last is enough.
constexpr auto kQuietBeforeTrim = std::chrono::seconds(2);
// Blocks from this size get mappings of their own (glibc's starting value,
// which it would otherwise raise up to 32 MiB as such blocks are freed).
constexpr int kMappingThresholdBytes = 128 << 10;

std::mutex trim_mutex;
std::chrono::steady_clock::time_point trim_due;  // guarded by trim_mutex
bool trim_waiting = false;                       // guarded by trim_mutex

}  // namespace

void fix_heap_mapping_threshold() { mallopt(M_MMAP_THRESHOLD, kMappingThresholdBytes); }

void trim_heap_soon() {
  std::lock_guard lock(trim_mutex);
  trim_due = std::chrono::steady_clock::now() + kQuietBeforeTrim;
  if (trim_waiting) return;
  // The wait gets a thread of its own, so that no pool thread that commands
  // need sits idle through it.
  try {
    TaskPool::start_detached_thread([] {
      std::unique_lock waiting(trim_mutex);
      while (std::chrono::steady_clock::now() < trim_due) {
        auto due = trim_due;
        waiting.unlock();
        std::this_thread::sleep_until(due);
        waiting.lock();
      }
      trim_waiting = false;
      waiting.unlock();
      malloc_trim(0);
    });
    trim_waiting = true;
  } catch (const std::exception&) {
    // Without a thread the memory stays with the allocator until the next
    // large call asks again.
  }
}

}  // namespace cadra
