#include "support/memory_short.h"

#include <cstdlib>
#include <new>

namespace cadra::testing {
namespace {

thread_local bool memory_short = false;

void* take(std::size_t size) {
  if (!memory_short) {
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void set_memory_short_on_this_thread(bool short_of_memory) { memory_short = short_of_memory; }

}  // namespace cadra::testing

// Every ordinary form of `new` and `delete` is replaced, those that shared
// libraries call too, so that a sanitizer sees each block freed as it was
// taken. The aligned forms stay the library's, in pairs.
void* operator new(std::size_t size) { return cadra::testing::take(size); }
void* operator new[](std::size_t size) { return cadra::testing::take(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return cadra::testing::take(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return operator new(size, nothrow); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
