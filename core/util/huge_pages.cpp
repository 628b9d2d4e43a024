#include "core/util/huge_pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vek::util {

namespace {
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
constexpr std::size_t kAllocatorHeader = 2 * sizeof(std::size_t);
}  // namespace

void prefer_huge_pages(const void* at, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + size) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void prefer_huge_pages_for_next(std::size_t bytes) {
  // In pieces small enough to come from the allocator's own heap rather than a mapping of
  // their own (the program raises its mapping threshold to 32 MiB); all are taken before any
  // is given back, so that they cover fresh memory at the top of the heap.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  constexpr std::size_t kMax = std::size_t{1} << 30;
  if (bytes < kHuge) return;
  bytes = std::min(bytes, kMax);
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (std::size_t covered = 0; covered < bytes; covered += kPiece) {
    void* p = std::malloc(kPiece);
    // The allocator's first growth past a heap end moved by skip_heap_to_huge_page_boundary can
    // trim away the room it has just taken (when its trim threshold is below the piece) and fail
    // once; asked again, it grows from the moved end.
    if (p == nullptr) p = std::malloc(kPiece);
    if (p == nullptr) break;
    // From the allocator's header just below the block: the first block, at the heap's start
    // once that was moved to a boundary, begins that header's 16 bytes past the boundary, and
    // rounding its own address up left out the huge page the first allocations come from.
    prefer_huge_pages(static_cast<char*>(p) - kAllocatorHeader, kPiece + kAllocatorHeader);
    pieces.push_back(p);
  }
  for (void* p : pieces) std::free(p);
}

void skip_heap_to_huge_page_boundary() {
  void* end = ::sbrk(0);
  if (end == reinterpret_cast<void*>(-1)) return;
  const auto at = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t next = (at + kHuge - 1) & ~(kHuge - 1);
  // The allocator finds its heap's end moved by someone else and carries on above it.
  if (next > at) (void)::sbrk(static_cast<std::intptr_t>(next - at));
}

}  // namespace vek::util
