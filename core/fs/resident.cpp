#include "core/fs/resident.hpp"

#include <sys/mman.h>

namespace vek::fs {

void let_go_of_pages(const FileBytes& bytes) {
  if (!bytes.is_mapped()) return;
  const ByteView view = bytes.view();
  // A read-only private mapping of a file: its pages are the page cache's, read back on use.
  (void)::madvise(const_cast<std::uint8_t*>(view.data()), view.size(), MADV_DONTNEED);
}

}  // namespace vek::fs
