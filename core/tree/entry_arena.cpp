#include "core/tree/entry_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace vek::tree {

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
constexpr std::size_t kSmallest = std::size_t{64} << 10;
}  // namespace

EntryArena::EntryArena(std::size_t expected) : block_size_(std::max(expected, kSmallest)) {}

EntryArena::~EntryArena() {
  for (const Block& b : blocks_) ::munmap(b.at, b.size);
}

void* EntryArena::allocate(std::size_t bytes, std::size_t align) {
  auto fits = [&] {
    const auto at = reinterpret_cast<std::uintptr_t>(next_);
    const std::size_t pad = (align - at % align) % align;
    return left_ >= pad + bytes ? pad : SIZE_MAX;
  };
  std::size_t pad = fits();
  if (pad == SIZE_MAX) {
    // Whole huge pages, so that the block is faulted in a few large steps.
    std::size_t size = std::max(block_size_, bytes + align);
    size = (size + kHuge - 1) / kHuge * kHuge;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    (void)::madvise(at, size, MADV_HUGEPAGE);
    blocks_.push_back({at, size});
    next_ = static_cast<char*>(at);
    left_ = size;
    block_size_ = size;  // a view that outgrows its estimate grows by as much again
    pad = fits();
  }
  void* out = next_ + pad;
  next_ += pad + bytes;
  left_ -= pad + bytes;
  return out;
}

}  // namespace vek::tree
