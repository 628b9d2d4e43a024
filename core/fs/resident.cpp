#include "core/fs/resident.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vek::fs {

void let_go_of_pages(const FileBytes& bytes, ByteView part) {
  if (!bytes.is_mapped() || part.empty()) return;
  const ByteView view = bytes.view();
  const auto begin = reinterpret_cast<std::uintptr_t>(part.data());
  const auto end = begin + part.size();
  if (begin < reinterpret_cast<std::uintptr_t>(view.data()) ||
      end > reinterpret_cast<std::uintptr_t>(view.data()) + view.size())
    return;
  // Only pages that lie wholly inside `part`: a page it shares with bytes beside it stays.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t to = end & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace vek::fs
