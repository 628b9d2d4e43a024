#pragma once
// Freed memory handed back to the system between the phases of a large command.
#include <cstddef>

namespace vek::util {

// Blocks this large or larger are mapped on their own, and unmapped when freed
// (`tune_memory_at_start`).
inline constexpr std::size_t kMappedBlockBytes = std::size_t{32} << 20;
// Room the heap takes beyond each request when it grows, so that the next allocations find it
// there (`tune_memory_at_start`).
inline constexpr std::size_t kHeapTopPadBytes = std::size_t{64} << 20;

// Sets that room for the process; a MapBlocksFrom scope puts it back to this when it ends.
void set_heap_top_pad(std::size_t bytes);

// The program keeps what it frees for reuse (`tune_memory_at_start`), which suits commands that
// build and drop states of similar sizes. A command whose phase held far more than what comes
// after it (a first commit's build of every file) calls this once that phase is over, so that
// its pages are not counted to the end beside what the later phases take afresh.
void give_back_freed_memory();

// While it lives, blocks of `bytes` or more (below kMappedBlockBytes) are mapped on their own
// as well, so that a phase whose large buffers come and go (a first commit's build of a tree
// with headers of tens of megabytes) hands each back when it is freed instead of leaving the
// heap's high-water mark resident. A block is mapped only when the heap's free room cannot hold
// it, so the heap grows by what is asked alone while the scope lives: with the program's padding,
// a header of tens of megabytes was cut from that room, and its pages stayed resident once freed.
// Made and dropped on the main thread, with the pool idle.
class MapBlocksFrom {
 public:
  explicit MapBlocksFrom(std::size_t bytes);
  ~MapBlocksFrom();
  MapBlocksFrom(const MapBlocksFrom&) = delete;
  MapBlocksFrom& operator=(const MapBlocksFrom&) = delete;
};

}  // namespace vek::util
