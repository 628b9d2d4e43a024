#include "core/store/packed_into.hpp"

#include <vector>

#include "core/chunk/chunk.hpp"
#include "core/store/compress.hpp"
#include "core/store/store.hpp"

namespace vek::store {

std::optional<Bytes> read_packed_chunks(const Store& store, std::span<const Hash> ids, std::uint64_t length) {
  if (length > kMostPackedInto) return std::nullopt;
  // Every chunk found and measured before anything is allocated.
  std::vector<std::pair<std::size_t, PackEntry>> where;
  where.reserve(ids.size());
  std::uint64_t total = 0;
  for (const Hash& id : ids) {
    auto found = store.find_packed(id);
    if (!found || kind_from_code(found->second.kind) != ObjectKind::Chunk || found->second.raw_len > chunk::kMaxSize)
      return std::nullopt;
    total += found->second.raw_len;
    where.push_back(*found);
  }
  if (total != length) return std::nullopt;
  Bytes content(static_cast<std::size_t>(length));
  Bytes stored;  // each record's stored bytes in turn
  std::size_t at = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const auto& [pack_index, e] = where[k];
    const Pack& pack = *store.packs()[pack_index];
    auto file = pack.file(store.file_system());
    if (!file) return std::nullopt;
    // As read_pack_record: nothing read beyond what the file held when opened.
    if (e.offset > pack.opened_size() || pack.opened_size() - e.offset < e.stored_len) return std::nullopt;
    const std::span<std::uint8_t> body(content.data() + at, e.raw_len);
    if (e.flags & kFlagZstd) {
      if (stored.size() < e.stored_len) stored.resize(e.stored_len);
      const std::span<std::uint8_t> frame(stored.data(), e.stored_len);
      if (!(*file)->read_exact_at(e.offset, frame) || !decompress_into(frame, body)) return std::nullopt;
    } else if (e.stored_len != e.raw_len || !(*file)->read_exact_at(e.offset, body)) {
      return std::nullopt;
    }
    if (hash::object_id(ObjectKind::Chunk, body) != ids[k]) return std::nullopt;
    at += e.raw_len;
  }
  return content;
}

}  // namespace vek::store
