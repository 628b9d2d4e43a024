/*
 * Gives access to states saved by earlier runs, so that history commands can avoid rebuilding
 * them. cached_heads reads just the list of heads at the front of an index file, while the other
 * functions go through the repository's state cache. An empty optional means that nothing usable
 * is cached, and the caller has to get the state another way.
 */
#include "core/ops/history/cached_base.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/worktree/beneath.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"

namespace vek::history {

namespace {

// One pread may return fewer bytes than asked, so it repeats from where it stopped and retries
// after a signal. End of file before size bytes counts as failure.
bool pread_all(int fd, std::uint8_t* out, std::size_t size, off_t at) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Hash>> cached_heads(const std::filesystem::path& index_path,
                                              std::optional<std::size_t> expected) {
  repo::Fd fd{::open(index_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  // The head count (little-endian u32), then the sorted heads: the count is checked against
  // what is wanted, or the file's length, before anything is read for them.
  std::uint8_t count[4];
  if (!pread_all(fd.fd, count, sizeof count, 0)) return std::nullopt;
  std::uint64_t n = 0;
  // The lowest byte comes first: 02 01 00 00 gives 2 + 256 = 258.
  for (int i = 0; i < 4; ++i) n |= std::uint64_t{count[i]} << (8 * i);
  if (expected) {
    if (n != *expected) return std::nullopt;
  } else {
    struct stat st;
    // Sizes under 4 are ruled out before the subtraction, which would wrap. A 100-byte file has
    // room for (100 - 4) / 32 = 3 heads, so a larger count is refused before memory is allocated
    // for it.
    if (::fstat(fd.fd, &st) != 0 || st.st_size < 4 || n > (static_cast<std::uint64_t>(st.st_size) - 4) / 32)
      return std::nullopt;
  }
  std::vector<std::uint8_t> listed(32 * static_cast<std::size_t>(n));
  if (!pread_all(fd.fd, listed.data(), listed.size(), 4)) return std::nullopt;
  std::vector<Hash> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i)
    std::copy_n(listed.begin() + static_cast<std::ptrdiff_t>(32 * i), 32, out[i].bytes.begin());
  return out;
}

Result<std::optional<State>> cached_heads_state(Repo& repo, std::span<const Hash> heads) {
  // An empty list of heads is answered as not cached, without consulting the cache.
  if (heads.empty()) return std::optional<State>{};
  auto cached = repo::cached_state(repo, heads);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (!*cached) return std::optional<State>{};
  return std::optional<State>(std::move((*cached)->state));
}

Result<std::optional<CachedFileState>> cached_file_state(Repo& repo) {
  auto file = repo::read_cached_file(repo);
  // A file that cannot be read and one that lists no heads are both treated as having no cache,
  // not as errors.
  if (!file || file->heads.empty()) return std::optional<CachedFileState>{};
  return std::optional<CachedFileState>(std::move(*file));
}

Result<std::optional<State>> grow_cached(Repo& repo, CachedFileState& file, std::span<const Hash> heads) {
  if (heads.empty()) return std::optional<State>{};
  return repo::grow_cached_file(repo.store, file, heads);
}

}  // namespace vek::history
