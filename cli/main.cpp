#include <malloc.h>

#include "cli/run.hpp"
#include "core/util/give_back.hpp"
#include "core/util/huge_pages.hpp"

int main(int argc, char** argv) {
  // Commands build large states, drop them and build others: freed memory is kept for reuse
  // rather than handed back to the system and faulted in again page by page.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(vek::util::kMappedBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  vek::util::set_heap_top_pad(vek::util::kHeapTopPadBytes);
  // The first megabytes of the heap come in huge pages: a status of a few edits touched some
  // 600 fresh pages one fault at a time, on a virtual machine a cost near that of its work.
  vek::util::prefer_huge_pages_for_next(std::size_t{8} << 20);
  vek::cli::main(argc, argv);
}
