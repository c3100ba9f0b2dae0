#include "support/memory_short.h"

#include <cstdlib>
#include <new>

namespace cadra::testing {
namespace {

thread_local bool memory_short = false;

}  // namespace

void set_memory_short_on_this_thread(bool short_of_memory) { memory_short = short_of_memory; }

}  // namespace cadra::testing

// The standard library's other forms of `new` (arrays, nothrow) come here;
// its `delete` frees with std::free, as this allocates with std::malloc.
void* operator new(std::size_t size) {
  if (!cadra::testing::memory_short) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  }
  throw std::bad_alloc();
}
