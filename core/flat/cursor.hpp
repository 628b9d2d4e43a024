#pragma once
// Reading and writing the fixed-width fields of a state index: little-endian integers, u32
// counts and block lengths, 16-byte ids and 32-byte hashes. Readers never read past the end and
// refuse counts that the bytes left cannot hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/try.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/objects/schema.hpp"
#include "core/util/bytes.hpp"

namespace vek::flat {

using objects::ObjResult;

inline constexpr std::string_view kHeader = "vek state index 2\n";

struct Cursor {
  ByteView bytes;
  std::size_t pos = 0;

  explicit Cursor(ByteView b) : bytes(b) {}
  std::size_t left() const { return bytes.size() - pos; }
  bool at_end() const { return pos == bytes.size(); }
};

[[nodiscard]] ObjResult<std::uint8_t> read_u8(Cursor& c);
[[nodiscard]] ObjResult<std::uint32_t> read_u32(Cursor& c);
[[nodiscard]] ObjResult<std::uint64_t> read_u64(Cursor& c);
[[nodiscard]] ObjResult<NodeId> read_id(Cursor& c);
[[nodiscard]] ObjResult<Hash> read_hash(Cursor& c);
[[nodiscard]] ObjResult<ByteView> read_header(Cursor& c);
// A u32 length and that many bytes, as a view into the input.
[[nodiscard]] ObjResult<ByteView> read_block(Cursor& c);
// A u32 count of entries each at least `min_entry` bytes long; refused when the bytes left
// cannot hold them, so a damaged count never leads to a large reservation.
[[nodiscard]] ObjResult<std::uint32_t> read_count(Cursor& c, std::size_t min_entry = 1);
// A block that must be UTF-8.
[[nodiscard]] ObjResult<std::string> read_text(Cursor& c);
[[nodiscard]] ObjResult<OpId> read_op(Cursor& c);

// Every count and length written goes through this check (a program error when it fails).
std::uint32_t to_count(std::size_t n);

// The writers append in place; they are small and called for every field, so they live here.
inline void write_raw(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
inline void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void write_u32(Bytes& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  out.insert(out.end(), b, b + 4);
}
inline void write_u64(Bytes& out, std::uint64_t v) {
  write_u32(out, static_cast<std::uint32_t>(v));
  write_u32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void write_count(Bytes& out, std::size_t n) { write_u32(out, to_count(n)); }
inline void write_block(Bytes& out, ByteView b) {
  write_count(out, b.size());
  write_raw(out, b);
}
inline void write_text(Bytes& out, std::string_view t) {
  write_block(out, ByteView(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
}
inline void write_op(Bytes& out, const OpId& op) {
  write_raw(out, op.change.view());
  write_u32(out, op.index);
}

// A block written in place: its length is filled in once its bytes are written.
inline std::size_t begin_block(Bytes& out) {
  const std::size_t at = out.size();
  write_u32(out, 0);
  return at;
}
inline void end_block(Bytes& out, std::size_t at) {
  const std::uint32_t n = to_count(out.size() - at - 4);
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace vek::flat
