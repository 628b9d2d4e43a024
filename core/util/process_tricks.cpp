#include "core/util/process_tricks.hpp"

#include <malloc.h>

#include <cstddef>

#include "core/util/give_back.hpp"
#include "core/util/huge_pages.hpp"

// Set for this file alone by the build (CMakeLists.txt), so that turning the switch does not
// rebuild the program.
#ifndef VEK_PROCESS_TRICKS
#define VEK_PROCESS_TRICKS 1
#endif

namespace vek::util {

bool process_tricks() { return VEK_PROCESS_TRICKS != 0; }

void tune_memory_at_start() {
  if (!process_tricks()) return;
  // Commands build large states, drop them and build others: freed memory is kept for reuse
  // rather than handed back to the system and faulted in again page by page.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  (void)::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  set_heap_top_pad(kHeapTopPadBytes);
  // The first megabytes of the heap come in huge pages: a status of a few edits touched some
  // 600 fresh pages one fault at a time, on a virtual machine a cost near that of its work.
  prefer_huge_pages_for_next(std::size_t{8} << 20);
}

}  // namespace vek::util
