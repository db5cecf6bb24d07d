#pragma once
// Giving freed memory back to the system, whichever allocator the binary was linked with: the
// C library's keeps one set of arenas for the process (trimmed from any thread), mimalloc keeps a
// heap per thread (each thread collects its own).
namespace base {

// True when the allocator keeps a heap per thread (mimalloc is linked in).
bool allocatorHasThreadHeaps();

// With thread heaps: collects the calling thread's heap. Otherwise: trims every arena (may take
// a few milliseconds: call it off the event loops).
void releaseFreeMemory();

}  // namespace base
