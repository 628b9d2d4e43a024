/*
 * Writes and parses the prefix that precedes a cached state's body. Encoder and decoder both place
 * the check through index_heads_end, so the two agree on the layout. Decoding copies the heads and
 * check but returns the body as a view into the input, without hashing it.
 */
#include "core/flat/index_head.hpp"

#include <algorithm>

namespace vek::flat {

Bytes encode_index_head(std::span<const Hash> heads, ByteView body) {
  return encode_index_head_checked(heads, hash::blake3(body));
}

Bytes encode_index_head_checked(std::span<const Hash> heads, const Hash& check) {
  Bytes out;
  out.reserve(index_heads_end(heads.size()) + 32);
  const auto n = static_cast<std::uint32_t>(heads.size());
  // Shifting out the lowest byte first fixes the order whatever the host's endianness: 258 becomes
  // 02 01 00 00.
  for (std::size_t i = 0; i < kIndexCountSize; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const Hash& h : heads) out.insert(out.end(), h.bytes.begin(), h.bytes.end());
  out.insert(out.end(), check.bytes.begin(), check.bytes.end());
  return out;
}

std::uint64_t decode_index_count(ByteView count) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < kIndexCountSize; ++i) n |= std::uint64_t{count[i]} << (8 * i);
  return n;
}

std::size_t index_heads_end(std::size_t count) { return kIndexCountSize + 32 * count; }

// Does no bounds check: `listed` must hold at least 32 * count bytes.
std::vector<Hash> decode_index_heads(ByteView listed, std::size_t count) {
  std::vector<Hash> out(count);
  for (std::size_t i = 0; i < count; ++i)
    std::copy_n(listed.begin() + static_cast<std::ptrdiff_t>(32 * i), 32, out[i].bytes.begin());
  return out;
}

std::optional<IndexHead> decode_index_head(ByteView file) {
  if (file.size() < kIndexCountSize) return std::nullopt;
  const std::uint64_t n = decode_index_count(file);
  // Compared before multiplying: a count beyond the file's length is simply a miss.
  if (n > (file.size() - kIndexCountSize) / 32) return std::nullopt;
  const std::size_t check_at = index_heads_end(static_cast<std::size_t>(n));
  // Cannot wrap, since the count test above keeps check_at within the file. With two heads
  // check_at is 68, and a 100-byte file passes with an empty body.
  if (file.size() - check_at < 32) return std::nullopt;
  IndexHead out;
  out.heads = decode_index_heads(file.subspan(kIndexCountSize), static_cast<std::size_t>(n));
  std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(check_at), 32, out.check.bytes.begin());
  out.body = file.subspan(check_at + 32);
  return out;
}

}  // namespace vek::flat
