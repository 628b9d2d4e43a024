#include "core/util/give_back.hpp"

#include <malloc.h>

namespace vek::util {

void give_back_freed_memory() {
  // Every arena, the pool threads' too: the build reads files on them.
  (void)::malloc_trim(0);
}

MapBlocksFrom::MapBlocksFrom(std::size_t bytes) { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)); }

MapBlocksFrom::~MapBlocksFrom() { (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)); }

}  // namespace vek::util
