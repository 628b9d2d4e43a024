#pragma once
// The head of a cached state file, before its state index body: the head count (u32
// little-endian), the heads the file was written for (sorted), and the BLAKE3 of the body.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek::flat {

inline constexpr std::size_t kIndexCountSize = 4;

struct IndexHead {
  std::vector<Hash> heads;
  Hash check;     // the BLAKE3 of `body`, as written
  ByteView body;  // the rest of the file, not yet checked against `check`
};

// The head lines and the check of `body`; the body itself is not copied.
[[nodiscard]] Bytes encode_index_head(std::span<const Hash> heads, ByteView body);
// The same with the body's BLAKE3 already computed.
[[nodiscard]] Bytes encode_index_head_checked(std::span<const Hash> heads, const Hash& check);

// None when the file is too short for the count it gives.
[[nodiscard]] std::optional<IndexHead> decode_index_head(ByteView file);

// The head count in the file's first kIndexCountSize bytes (`count` holds at least that many).
[[nodiscard]] std::uint64_t decode_index_count(ByteView count);
// The bytes the count and that many heads take.
[[nodiscard]] std::size_t index_heads_end(std::size_t count);
// The heads listed in `listed`, the bytes after the count (32 bytes each).
[[nodiscard]] std::vector<Hash> decode_index_heads(ByteView listed, std::size_t count);

}  // namespace vek::flat
