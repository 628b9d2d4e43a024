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

}  // namespace vek::util
