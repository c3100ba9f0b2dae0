#pragma once
// Memory that runs short on one thread, for tests of what code does when an
// allocation fails where it cannot be planned for: while a thread has set it,
// every `new` on that thread throws std::bad_alloc, and other threads
// allocate as usual. A test binary that uses it links memory_short.cc, which
// replaces the global operator new.
namespace cadra::testing {

void set_memory_short_on_this_thread(bool short_of_memory);

}  // namespace cadra::testing
