#include "core/history/cached_metas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/beneath.hpp"

namespace vek::history {

namespace {

std::optional<Bytes> read_whole(const std::filesystem::path& path) {
  repo::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  auto bytes = repo::read_fd(fd.fd);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<State> cached_change_records(const std::filesystem::path& index_path) {
  auto file = read_whole(index_path);
  if (!file || file->size() < 4) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint64_t{(*file)[static_cast<std::size_t>(i)]} << (8 * i);
  if (n > (file->size() - 4) / 32) return std::nullopt;
  const std::size_t check_at = 4 + 32 * static_cast<std::size_t>(n);
  if (file->size() - check_at < 32) return std::nullopt;
  ByteView body = ByteView(*file).subspan(check_at + 32);
  Hash check;
  std::copy_n(file->begin() + static_cast<std::ptrdiff_t>(check_at), 32, check.bytes.begin());
  if (hash::blake3(body) != check) return std::nullopt;
  auto state = flat::read_index_changes(body);
  if (!state) return std::nullopt;
  return std::move(*state);
}

}  // namespace vek::history
