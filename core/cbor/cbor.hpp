#pragma once
// Canonical CBOR: the decoder refuses every form but the one canonical encoding of a value,
// so equal records have equal bytes and equal hashes.
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/cbor/decode_error.hpp"
#include "core/cbor/value.hpp"

namespace vek::cbor {

inline constexpr std::uint32_t kMaxDepth = 256;

enum Major : std::uint8_t {
  kUint = 0,
  kNegative = 1,
  kBytes = 2,
  kText = 3,
  kArray = 4,
  kMap = 5,
  kTag = 6,
  kSimple = 7,
};

struct Head {
  std::uint8_t major;
  std::uint64_t arg;
};

// Decoding cursor over borrowed bytes; several decoders may share one in turn.
struct Reader {
  ByteView input;
  std::size_t pos = 0;
  std::uint32_t depth = 0;

  explicit Reader(ByteView in) : input(in) {}
  bool at_end() const { return pos >= input.size(); }
  std::size_t remaining() const { return input.size() - pos; }
};

[[nodiscard]] std::expected<Value, DecodeError> decode(ByteView input);
[[nodiscard]] std::expected<Value, DecodeError> decode_value(Reader& r);
[[nodiscard]] std::expected<Head, DecodeError> read_head(Reader& r);
// Reads the key of entry `index` of a map: an unsigned integer above the key before it
// (`previous`, which it then holds), as canonical maps order their keys.
[[nodiscard]] std::expected<std::uint64_t, DecodeError> read_map_key(Reader& r, std::uint64_t index,
                                                                     std::uint64_t& previous);
// Skips one item without building it; nesting is bounded by kMaxDepth like decoding.
[[nodiscard]] std::expected<void, DecodeError> skip_value(Reader& r);
// Reads a byte or text string's content as a view into the input (no copy, no UTF-8 check).
[[nodiscard]] std::expected<ByteView, DecodeError> read_string_body(Reader& r, std::uint64_t len);

void encode_value(const Value& v, Bytes& out);
Bytes encode(const Value& v);
void write_head(Bytes& out, std::uint8_t major, std::uint64_t arg);

// Direct writers for encoders that stream records without building a Value.
inline void write_uint(Bytes& out, std::uint64_t n) { write_head(out, kUint, n); }
void write_bytes(Bytes& out, ByteView b);
void write_text(Bytes& out, std::string_view t);
inline void write_bool(Bytes& out, bool b) { out.push_back(b ? 0xf5 : 0xf4); }
inline void write_null(Bytes& out) { out.push_back(0xf6); }

// Size in bytes of a head carrying `arg`.
constexpr std::size_t head_size(std::uint64_t arg) {
  return arg < 24 ? 1 : arg < 256 ? 2 : arg < 65536 ? 3 : arg <= 0xffffffffULL ? 5 : 9;
}

}  // namespace vek::cbor
