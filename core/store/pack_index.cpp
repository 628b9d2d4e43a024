#include "core/store/pack_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/store/store_error.hpp"

namespace vek::store {
namespace {

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get_u64(const std::uint8_t* p) { return std::uint64_t(get_u32(p)) | std::uint64_t(get_u32(p + 4)) << 32; }

}  // namespace

std::expected<std::size_t, std::string> check_pack_index(ByteView file, std::uint64_t pack_size) {
  if (file.size() < kIndexHeaderLen || std::memcmp(file.data(), kIndexMagic, 8) != 0)
    return std::unexpected("bad index header");
  std::uint64_t count = get_u32(file.data() + 8);
  if (file.size() != kIndexHeaderLen + kIndexEntryLen * count) return std::unexpected("index length mismatch");
  const std::uint8_t* prev = nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = file.data() + kIndexHeaderLen + kIndexEntryLen * i;
    if (prev != nullptr && std::memcmp(prev, p, 32) >= 0) return std::unexpected("index not sorted");
    prev = p;
    const std::uint64_t offset = get_u64(p + 32);
    const std::uint32_t stored_len = get_u32(p + 40);
    const std::uint32_t raw_len = get_u32(p + 44);
    if (p[48] > 9) return std::unexpected("unknown object type");
    if (stored_len > kMaxObjectSize || raw_len > kMaxObjectSize)
      return std::unexpected("the index claims an object of " + std::to_string(raw_len) + " bytes (" +
                             std::to_string(stored_len) + " stored), more than the " +
                             std::to_string(kMaxObjectSize) + " an object may be");
    std::uint64_t end = offset + stored_len;
    if (end < offset) end = UINT64_MAX;
    if (end > pack_size) return std::unexpected("index entry points outside the pack");
  }
  return static_cast<std::size_t>(count);
}

struct PackIndex::Storage {
  Bytes owned;
  void* map = nullptr;
  std::size_t map_len = 0;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (map != nullptr) ::munmap(map, map_len);
  }
};

std::expected<PackIndex, std::string> PackIndex::from_bytes(Bytes bytes, std::uint64_t pack_size) {
  auto count = check_pack_index(bytes, pack_size);
  if (!count) return std::unexpected(std::move(count.error()));
  auto storage = std::make_shared<Storage>();
  storage->owned = std::move(bytes);
  PackIndex index;
  index.data_ = storage->owned.data();
  index.count_ = *count;
  index.storage_ = std::move(storage);
  return index;
}

std::expected<PackIndex, PackIndex::LoadError> PackIndex::map_file(const std::filesystem::path& path,
                                                                   std::uint64_t pack_size) {
  auto io_failure = [](int err) { return std::unexpected(LoadError{IoError::from_errno(err), {}}); };
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_failure(errno);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_failure(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return io_failure(EISDIR);
  }
  auto storage = std::make_shared<Storage>();
  const auto len = static_cast<std::size_t>(st.st_size);
  // An empty file cannot be mapped; it fails the header check like any short one.
  if (len > 0) {
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      return io_failure(err);
    }
    storage->map = p;
    storage->map_len = len;
  }
  ::close(fd);
  ByteView bytes(static_cast<const std::uint8_t*>(storage->map), storage->map_len);
  auto count = check_pack_index(bytes, pack_size);
  if (!count) return std::unexpected(LoadError{std::nullopt, std::move(count.error())});
  PackIndex index;
  index.data_ = bytes.data();
  index.count_ = *count;
  index.storage_ = std::move(storage);
  return index;
}

PackEntry PackIndex::operator[](std::size_t i) const { return read_index_entry(entry_bytes(i)); }

Hash PackIndex::hash_at(std::size_t i) const {
  Hash h;
  std::memcpy(h.bytes.data(), entry_bytes(i), 32);
  return h;
}

std::optional<PackEntry> PackIndex::find(const Hash& id) const {
  // The entries were checked strictly increasing by hash when the index was loaded.
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(entry_bytes(mid), id.bytes.data(), 32);
    if (c == 0) return read_index_entry(entry_bytes(mid));
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace vek::store
