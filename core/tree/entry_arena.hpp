#pragma once
// Memory for a tree view read from a state index: its map nodes are carved one after another
// from a few large blocks and freed all at once with the view, instead of one allocation per
// path. Maps that are made any other way (and every copy) use the ordinary heap.
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace vek::tree {

class EntryArena {
 public:
  // `expected`: about how many bytes will be asked for (the first block's size).
  explicit EntryArena(std::size_t expected);
  EntryArena(const EntryArena&) = delete;
  EntryArena& operator=(const EntryArena&) = delete;
  ~EntryArena();

  void* allocate(std::size_t bytes, std::size_t align);

 private:
  struct Block {
    void* at;
    std::size_t size;
  };
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  std::size_t block_size_;
};

template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(std::shared_ptr<EntryArena> arena) noexcept : arena_(std::move(arena)) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena_(o.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_) return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_) std::allocator<T>().deallocate(p, n);  // arena memory goes with the arena
  }
  // A copy of a map is an independent map on the heap.
  ArenaAllocator select_on_container_copy_construction() const noexcept { return ArenaAllocator(); }

  const std::shared_ptr<EntryArena>& arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena_ == o.arena();
  }

 private:
  std::shared_ptr<EntryArena> arena_;
};

}  // namespace vek::tree
