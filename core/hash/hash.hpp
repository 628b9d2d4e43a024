#pragma once
// Object names: the 32-byte BLAKE3 `Hash` of an object's kind, length and body.
#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/bytes.hpp"

namespace vek {

struct Hash {
  std::array<std::uint8_t, 32> bytes{};

  static Hash zero() { return {}; }
  static Hash from(ByteView b);  // b must hold exactly 32 bytes
  bool is_zero() const;

  std::string to_hex() const;
  std::string to_hex_prefix(std::size_t n) const;
  // "#" and the first 12 hex digits.
  std::string fmt_short() const;
  static std::optional<Hash> from_hex(std::string_view text);
  // True when the lowercase hex begins with `text` exactly (upper case never matches).
  bool matches_prefix(std::string_view text) const;
  // True when `text` is the whole lowercase hex, compared without making it.
  bool is_hex(std::string_view text) const { return text.size() == 2 * bytes.size() && matches_prefix(text); }

  ByteView view() const { return bytes; }
  // Byte order, compared a word at a time in place: every map lookup and sort by id takes these,
  // and the library call of a 32-byte memcmp cost more than the compare itself.
  std::strong_ordering operator<=>(const Hash& o) const noexcept {
    for (std::size_t i = 0; i < 32; i += 8) {
      const std::uint64_t a = word_at(i), b = o.word_at(i);
      if (a != b) return a < b ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return std::strong_ordering::equal;
  }
  bool operator==(const Hash& o) const noexcept {
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < 32; i += 8) {
      std::uint64_t a, b;
      std::memcpy(&a, bytes.data() + i, 8);
      std::memcpy(&b, o.bytes.data() + i, 8);
      diff |= a ^ b;
    }
    return diff == 0;
  }

 private:
  // The eight bytes at `i` as a number that orders as the bytes do.
  std::uint64_t word_at(std::size_t i) const noexcept {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
};

namespace hash {

// Sorts (and drops repeats): a list in order already is passed over in one pass, and two
// sorted lists joined are merged.
void sort_in_place(std::vector<Hash>& hashes);
void sort_unique_in_place(std::vector<Hash>& hashes);
std::vector<Hash> sorted_unique(std::vector<Hash> hashes);

// Plain BLAKE3, one-shot and incremental.
Hash blake3(ByteView data);
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(ByteView data);
  Hash finalize() const;
  // Extendable output: `out.size()` bytes of the digest stream.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  struct State;
  State* state_;
};

}  // namespace hash

enum class ObjectKind : std::uint8_t {
  Chunk = 0,
  Blob = 1,
  Change = 2,
  Checkpoint = 3,
  Op = 4,
  Attest = 5,
  Identity = 6,
  Policy = 7,
  State = 8,
  Receipt = 9,
};
inline constexpr int kObjectKindCount = 10;

std::string_view kind_name(ObjectKind k);        // "chunk", "blob", ...
std::string_view kind_debug_name(ObjectKind k);  // "Chunk", "Blob", ...
std::optional<ObjectKind> kind_from_name(std::string_view name);
std::optional<ObjectKind> kind_from_code(std::uint8_t code);

namespace hash {
// "vek1 <kind> <len>\0"
Bytes object_header(ObjectKind kind, std::uint64_t body_len);
Hash object_id(ObjectKind kind, ByteView body);
}  // namespace hash

}  // namespace vek

template <>
struct std::hash<vek::Hash> {
  std::size_t operator()(const vek::Hash& h) const noexcept {
    std::size_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);  // already uniformly distributed
    return v;
  }
};
