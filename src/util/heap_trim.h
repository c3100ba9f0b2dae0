#pragma once
// Gives the heap that large calls leave behind back to the system. The
// allocator keeps freed memory in its arenas for reuse; after a call of many
// megabytes that can be gigabytes no one will use again.
namespace cadra {

// Fixes the size from which the allocator maps a block of its own (and
// unmaps it once freed), instead of letting it rise with the blocks freed,
// which would keep later large payloads in the arenas. Call once at start-up.
void fix_heap_mapping_threshold();

// Asks for the heap's free memory to be given back once no large call has
// finished for a couple of seconds. Any thread; the wait and the trim run on
// a thread of their own, never on the caller's thread or a pool's.
void trim_heap_soon();

}  // namespace cadra
