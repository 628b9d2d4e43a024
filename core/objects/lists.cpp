#include "core/objects/lists.hpp"

namespace vek::objects {

ObjResult<std::vector<Hash>> decode_hashes(const cbor::Array& items, std::string_view element) {
  std::vector<Hash> out;
  out.reserve(items.size());  // the items are already decoded, so this is their real number
  for (const auto& item : items) {
    auto h = as_hash(item, element);
    if (!h) return std::unexpected(h.error());
    out.push_back(*h);
  }
  return out;
}

ObjResult<std::vector<Hash>> decode_hash_list(const cbor::Array& items) { return decode_hashes(items, "hash"); }
ObjResult<std::vector<Hash>> decode_head_list(const cbor::Array& items) { return decode_hashes(items, "head"); }
ObjResult<std::vector<Hash>> decode_dep_list(const cbor::Array& items) { return decode_hashes(items, "dep"); }
ObjResult<std::vector<Hash>> decode_chunk_list(const cbor::Array& items) { return decode_hashes(items, "chunk"); }

cbor::Value hash_list_value(std::span<const Hash> hashes) {
  // Sized up front and filled by index: push_back here trips a false -Warray-bounds in GCC 12.
  cbor::Array a(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) a[i] = cbor::Value::bytes(hashes[i].view());
  return cbor::Value::array(std::move(a));
}

}  // namespace vek::objects

namespace vek::lines {

objects::ObjResult<std::vector<ByteView>> decode_line_list(const cbor::Array& items) {
  std::vector<ByteView> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    auto b = objects::as_bytes(item, "line");
    if (!b) return std::unexpected(b.error());
    out.push_back(**b);
  }
  return out;
}

}  // namespace vek::lines
