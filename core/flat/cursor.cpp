/*
 * Decodes index fields front to back from a shared cursor. The multi-byte readers go through
 * `take`, and the compound ones chain simpler readers, so fields must be read in the order they
 * were written. When a later part fails, the cursor stays past the parts already read.
 */
#include "core/flat/cursor.hpp"

#include <cstring>
#include <limits>

#include "core/cbor/cbor.hpp"
#include "core/error/unreachable.hpp"
#include "core/util/utf8.hpp"
#include "core/util/little_endian.hpp"

namespace vek::flat {

namespace {

std::unexpected<ObjectError> truncated() { return objects::schema_error("index: truncated"); }

ObjResult<ByteView> take(Cursor& c, std::size_t n) {
  // Comparing with the bytes left avoids a `pos + n` that could wrap; the position moves only on
  // success.
  if (n > c.left()) return truncated();
  ByteView out = c.bytes.subspan(c.pos, n);
  c.pos += n;
  return out;
}

}  // namespace

ObjResult<std::uint8_t> read_u8(Cursor& c) {
  if (c.left() < 1) return truncated();
  return c.bytes[c.pos++];
}

ObjResult<std::uint32_t> read_u32(Cursor& c) {
  VEK_TRY(auto b, take(c, 4));
  return load_u32le(b.data());
}

ObjResult<std::uint64_t> read_u64(Cursor& c) {
  VEK_TRY(auto b, take(c, 8));
  return load_u64le(b.data());
}

ObjResult<NodeId> read_id(Cursor& c) {
  VEK_TRY(auto b, take(c, 16));
  Id16Bytes a;
  std::memcpy(a.data(), b.data(), 16);
  return NodeId::from(a);
}

ObjResult<Hash> read_hash(Cursor& c) {
  VEK_TRY(auto b, take(c, 32));
  return Hash::from(b);
}

// Checks the length only; the caller compares the bytes with `kHeader`.
ObjResult<ByteView> read_header(Cursor& c) { return take(c, kHeader.size()); }

ObjResult<ByteView> read_block(Cursor& c) {
  VEK_TRY(auto n, read_u32(c));
  return take(c, n);
}

ObjResult<std::uint32_t> read_count(Cursor& c, std::size_t min_entry) {
  VEK_TRY(auto n, read_u32(c));
  // With 10 bytes left and 9-byte entries, a count of 1 passes and 2 is refused. A `min_entry` of
  // 0 counts as 1.
  if (static_cast<std::uint64_t>(n) * (min_entry ? min_entry : 1) > c.left()) return truncated();
  return n;
}

ObjResult<std::string> read_text(Cursor& c) {
  VEK_TRY(auto b, read_block(c));
  if (!utf8::is_valid(b)) return objects::schema_error("index: text is not UTF-8");
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

ObjResult<OpId> read_op(Cursor& c) {
  VEK_TRY(auto h, read_hash(c));
  VEK_TRY(auto i, read_u32(c));
  return OpId{h, i};
}

std::uint32_t to_count(std::size_t n) {
  // Without this stop, the cast would turn 2^32 + 5 into 5.
  if (n > std::numeric_limits<std::uint32_t>::max()) VEK_UNREACHABLE("an index count fits in 32 bits");
  return static_cast<std::uint32_t>(n);
}

}  // namespace vek::flat
