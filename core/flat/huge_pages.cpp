#include "core/flat/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace vek::flat {

void prefer_huge_pages(const void* at, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + size) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void prefer_huge_pages_for_next(std::size_t bytes) {
  // In pieces small enough to come from the allocator's own heap rather than a mapping of
  // their own; all are taken before any is given back, so that they cover fresh memory.
  constexpr std::size_t kPiece = std::size_t{8} << 20;
  constexpr std::size_t kMaxPieces = 16;
  void* pieces[kMaxPieces];
  std::size_t taken = 0;
  for (std::size_t covered = 0; covered < bytes && taken < kMaxPieces; covered += kPiece) {
    void* p = std::malloc(kPiece);
    if (p == nullptr) break;
    prefer_huge_pages(p, kPiece);
    pieces[taken++] = p;
  }
  while (taken > 0) std::free(pieces[--taken]);
}

}  // namespace vek::flat
