#include "core/store/pack_index.hpp"

#include <bit>
#include <cstring>

#include "core/fs/resident.hpp"
#include "core/store/store_error.hpp"
#include "core/util/little_endian.hpp"

namespace vek::store {

namespace {

// Eight bytes as one number that orders as the bytes do.
std::uint64_t load_u64be(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace

std::expected<std::size_t, std::string> check_pack_index(ByteView file, std::uint64_t pack_size) {
  if (file.size() < kIndexHeaderLen || std::memcmp(file.data(), kIndexMagic, 8) != 0)
    return std::unexpected("bad index header");
  std::uint64_t count = load_u32le(file.data() + 8);
  if (file.size() != kIndexHeaderLen + kIndexEntryLen * count) return std::unexpected("index length mismatch");
  // Every command that opens the store runs this over the whole index: neighbours are told apart
  // by their first eight bytes read as one number, and only a tie there calls memcmp.
  const std::uint8_t* prev = nullptr;
  std::uint64_t prev_head = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = file.data() + kIndexHeaderLen + kIndexEntryLen * i;
    const std::uint64_t head = load_u64be(p);
    if (prev != nullptr && (head < prev_head || (head == prev_head && std::memcmp(prev + 8, p + 8, 24) >= 0)))
      return std::unexpected("index not sorted");
    prev = p;
    prev_head = head;
    const std::uint64_t offset = load_u64le(p + 32);
    const std::uint32_t stored_len = load_u32le(p + 40);
    const std::uint32_t raw_len = load_u32le(p + 44);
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

// Below this an index's pages stay resident: a small index is cheaper kept than faulted in again.
constexpr std::size_t kLetGoAbove = std::size_t{1} << 20;

struct PackIndex::Storage {
  fs::FileBytes bytes;
};

std::expected<PackIndex, std::string> PackIndex::from_bytes(Bytes bytes, std::uint64_t pack_size) {
  auto count = check_pack_index(bytes, pack_size);
  if (!count) return std::unexpected(std::move(count.error()));
  auto storage = std::make_shared<Storage>();
  storage->bytes = fs::FileBytes::from_bytes(std::move(bytes));
  PackIndex index;
  index.data_ = storage->bytes.view().data();
  index.count_ = *count;
  index.storage_ = std::move(storage);
  return index;
}

std::expected<PackIndex, PackIndex::LoadError> PackIndex::map_file(fs::FileSystem& fs,
                                                                   const std::filesystem::path& path,
                                                                   std::uint64_t pack_size) {
  auto file = fs.map_file(path, 0);
  if (!file) return std::unexpected(LoadError{std::move(file.error()), {}});
  auto storage = std::make_shared<Storage>();
  storage->bytes = std::move(*file);
  ByteView bytes = storage->bytes.view();
  auto count = check_pack_index(bytes, pack_size);
  if (!count) return std::unexpected(LoadError{std::nullopt, std::move(count.error())});
  // The check read every page; a lookup reads a few dozen. A large index's pages go back to the
  // page cache rather than stay with the command (on the Linux tree, 4 MB of a status's peak).
  if (bytes.size() >= kLetGoAbove) fs::let_go_of_pages(storage->bytes, bytes);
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
  auto i = position(id);
  if (!i) return std::nullopt;
  return read_index_entry(entry_bytes(*i));
}

std::optional<std::size_t> PackIndex::position(const Hash& id) const {
  // The entries were checked strictly increasing by hash when the index was loaded.
  std::size_t lo = 0;
  std::size_t hi = count_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(entry_bytes(mid), id.bytes.data(), 32);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

}  // namespace vek::store
