#include "core/util/give_back.hpp"

#include <malloc.h>

#include "core/util/process_tricks.hpp"

namespace vek::util {

void give_back_freed_memory() {
  // Every arena, the pool threads' too: the build reads files on them.
  (void)::malloc_trim(0);
}

namespace {

// The C library's own until the program sets another.
std::size_t heap_top_pad = std::size_t{128} << 10;

}  // namespace

void set_heap_top_pad(std::size_t bytes) {
  heap_top_pad = bytes;
  (void)::mallopt(M_TOP_PAD, static_cast<int>(bytes));
}

MapBlocksFrom::MapBlocksFrom(std::size_t bytes) {
  if (!process_tricks()) return;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  (void)::mallopt(M_TOP_PAD, 0);
}

MapBlocksFrom::~MapBlocksFrom() {
  if (!process_tricks()) return;
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_TOP_PAD, static_cast<int>(heap_top_pad));
}

}  // namespace vek::util
