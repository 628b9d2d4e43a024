#pragma once
// Hints that let large, short-lived structures (scan maps, manifests, state indexes, rendered
// states) be faulted in by huge pages instead of 4 KiB ones: on machines where every page fault
// is costly (virtual machines above all), faulting tens of megabytes in small pages costs more
// than the work itself. Only hints: nothing depends on them holding.
#include <cstddef>

namespace vek::util {

// For the whole huge pages inside [at, at + size).
void prefer_huge_pages(const void* at, std::size_t size);

// For about the next `bytes` that the allocator hands out from fresh memory: blocks that size
// are taken, advised and given back, so the small allocations that follow are carved from
// advised memory. Below one huge page it does nothing.
void prefer_huge_pages_for_next(std::size_t bytes);

// Moves the heap's end up to the next huge-page boundary. The kernel places the heap at a
// random 4 KiB page, so the advised memory above began inside a huge page that could not be
// one, and the first allocations of every command, those a small command lives on, were faulted
// in 4 KiB at a time. The gap skipped is only address space: nothing in it is touched. Called
// once at start, before prefer_huge_pages_for_next.
void skip_heap_to_huge_page_boundary();

}  // namespace vek::util
