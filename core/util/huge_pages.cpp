#include "core/util/huge_pages.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/util/process_tricks.hpp"

namespace vek::util {

namespace {
constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(const void* at, std::size_t size) {
  if (!process_tricks()) return;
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
  if (bytes < kHuge || !process_tricks()) return;
  bytes = std::min(bytes, kMax);
  std::vector<void*> pieces;
  pieces.reserve(bytes / kPiece + 1);
  for (std::size_t covered = 0; covered < bytes; covered += kPiece) {
    void* p = std::malloc(kPiece);
    if (p == nullptr) break;
    prefer_huge_pages(p, kPiece);
    pieces.push_back(p);
  }
  for (void* p : pieces) std::free(p);
}

}  // namespace vek::util
