#pragma once
// Hints that let the large, short-lived structures of a state index be faulted in by huge pages
// instead of 4 KiB ones: where every page fault is costly, the faults are most of the cost of
// decoding or encoding an index of a large tree. Only hints: nothing depends on them holding.
#include <cstddef>

namespace vek::flat {

// For the whole pages inside [at, at + size).
void prefer_huge_pages(const void* at, std::size_t size);

// For the next `bytes` that the calling thread's allocator hands out from fresh memory: a block
// that size is taken, advised and given back, so the small allocations that follow are carved
// from advised memory. Without effect where the allocator maps blocks that large on their own.
void prefer_huge_pages_for_next(std::size_t bytes);

}  // namespace vek::flat
