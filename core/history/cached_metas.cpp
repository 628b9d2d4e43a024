/*
 * Maps a cached state file, checks it and decodes just its change records into a State. The file
 * is read as a four-byte little-endian count, that many 32-byte entries, a 32-byte BLAKE3 value
 * and the body it covers. Any failure yields nullopt, so a caller can fall back to another source.
 */
#include "core/history/cached_metas.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/beneath.hpp"

namespace vek::history {

namespace {

// The file mapped rather than read: only its change records are decoded (into memory of their
// own), so copying the whole file, tree and all, into a fresh buffer would be wasted.
struct Mapped {
  void* data = MAP_FAILED;
  std::size_t size = 0;
  Mapped() = default;
  // A copy would unmap the same region a second time.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
  ByteView bytes() const { return {static_cast<const std::uint8_t*>(data), size}; }
};

bool map_whole(const std::filesystem::path& path, Mapped& out) {
  repo::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return false;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
  out.size = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed.
  out.data = ::mmap(nullptr, out.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.fd, 0);
  return out.data != MAP_FAILED;
}

}  // namespace

std::optional<State> cached_change_records(const std::filesystem::path& index_path) {
  Mapped mapped;
  if (!map_whole(index_path, mapped)) return std::nullopt;
  const ByteView file = mapped.bytes();
  if (file.size() < 4) return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n |= std::uint64_t{file[i]} << (8 * i);
  // Dividing keeps a huge count from overflowing the offset below. With 100 bytes, a count of 3
  // passes, but check_at becomes 100 and the next test refuses the file.
  if (n > (file.size() - 4) / 32) return std::nullopt;
  const std::size_t check_at = 4 + 32 * static_cast<std::size_t>(n);
  if (file.size() - check_at < 32) return std::nullopt;
  ByteView body = file.subspan(check_at + 32);
  Hash check;
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(check_at), 32, check.bytes.begin());
  if (hash::blake3(body) != check) return std::nullopt;
  auto state = flat::read_index_changes(body);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace vek::history
