#include "core/repo/scan_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vek::repo {

void prefer_huge_pages_for(std::size_t bytes) {
  // Large enough to be worth a call, small enough that malloc takes the blocks from its heap
  // rather than mapping them apart (the program raises its mapping threshold to 32 MiB).
  constexpr std::size_t kMin = std::size_t{4} << 20;
  constexpr std::size_t kBlock = std::size_t{30} << 20;
  constexpr std::size_t kMax = std::size_t{1} << 30;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < kMin) return;
  bytes = std::min(bytes, kMax);
  // The blocks come from the top of the heap, whose pages nothing has touched yet; once
  // advised and freed they go back to the heap, and the allocations after this one are
  // carved from them.
  std::vector<void*> blocks;
  for (std::size_t got = 0; got < bytes; got += kBlock) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) break;
    blocks.push_back(p);
  }
  for (void* p : blocks) {
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t to = (start + kBlock) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  for (void* p : blocks) std::free(p);
}

}  // namespace vek::repo
