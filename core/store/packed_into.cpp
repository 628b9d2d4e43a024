#include "core/store/packed_into.hpp"

#include <atomic>
#include <vector>

#include "core/chunk/chunk.hpp"
#include "core/store/compress.hpp"
#include "core/store/store.hpp"
#include "core/util/parallel.hpp"

namespace vek::store {

std::optional<Bytes> read_packed_chunks(const Store& store, std::span<const Hash> ids, std::uint64_t length) {
  if (length > kMostPackedInto) return std::nullopt;
  // Every chunk found and measured before anything is allocated.
  std::vector<std::pair<std::size_t, PackEntry>> where;
  std::vector<std::size_t> at;  // each chunk's place in the content
  where.reserve(ids.size());
  at.reserve(ids.size());
  std::uint64_t total = 0;
  for (const Hash& id : ids) {
    auto found = store.find_packed(id);
    if (!found || kind_from_code(found->second.kind) != ObjectKind::Chunk || found->second.raw_len > chunk::kMaxSize)
      return std::nullopt;
    at.push_back(static_cast<std::size_t>(total));
    total += found->second.raw_len;
    where.push_back(*found);
  }
  if (total != length) return std::nullopt;
  Bytes content(static_cast<std::size_t>(length));
  std::atomic<bool> ok{true};
  // Chunks [begin, end): each read into its place, decompressed there and checked.
  const auto read_range = [&](std::size_t begin, std::size_t end) {
    Bytes stored;  // each record's stored bytes in turn
    for (std::size_t k = begin; k < end && ok.load(std::memory_order_relaxed); ++k) {
      const auto& [pack_index, e] = where[k];
      const Pack& pack = *store.packs()[pack_index];
      auto file = pack.file(store.file_system());
      // As read_pack_record: nothing read beyond what the file held when opened.
      bool read = file && e.offset <= pack.opened_size() && pack.opened_size() - e.offset >= e.stored_len;
      const std::span<std::uint8_t> body(content.data() + at[k], e.raw_len);
      if (read && (e.flags & kFlagZstd)) {
        if (stored.size() < e.stored_len) stored.resize(e.stored_len);
        const std::span<std::uint8_t> frame(stored.data(), e.stored_len);
        read = (*file)->read_exact_at(e.offset, frame) && decompress_into(frame, body);
      } else if (read) {
        read = e.stored_len == e.raw_len && (*file)->read_exact_at(e.offset, body);
      }
      if (!read || hash::object_id(ObjectKind::Chunk, body) != ids[k]) ok.store(false, std::memory_order_relaxed);
    }
  };
  // A long file's graph blob is some dozens of chunks, read when a status meets the file
  // edited: decompressing and checking them on the pool shortens that status.
  if (length >= kPackedIntoOnPoolBytes)
    util::parallel_for_blocks(0, ids.size(), 1, read_range);
  else
    read_range(0, ids.size());
  if (!ok.load()) return std::nullopt;
  return content;
}

}  // namespace vek::store
