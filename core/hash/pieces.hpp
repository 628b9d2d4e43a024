#pragma once
// BLAKE3 of a long input hashed in pieces apart (on several threads, each reading its own
// piece): every whole piece is one subtree of the input's hash tree, so each piece's value is
// taken alone and the values are joined as the one-shot hash joins them. Same digest as
// `hash::blake3` of the whole input.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek::hash {

// Bytes of a piece: a power of two of the hash's 1 KiB chunks.
inline constexpr std::size_t kPieceBytes = std::size_t{256} << 10;

// From this many bytes an input is hashed in pieces side by side: one thread hashes about two
// gigabytes a second, and a large tree's first change alone is tens of megabytes.
inline constexpr std::size_t kInPiecesFrom = std::size_t{4} << 20;

// Threads that hash an input's pieces at once (the calling one among them): more were lost to
// the other work of a loaded machine than they saved.
inline constexpr std::size_t kPieceLanes = 4;

// A whole piece's chaining value (its subtree's, not yet the root).
using PieceValue = std::array<std::uint8_t, 32>;

// The value of the input's piece number `index`: exactly `kPieceBytes` bytes from
// index * kPieceBytes.
[[nodiscard]] PieceValue piece_value(ByteView piece, std::uint64_t index);

// The hash of the input made of `pieces` whole pieces, in order, followed by `tail` (fewer than
// kPieceBytes bytes, possibly none). None for one whole piece alone, which is the root itself
// (hash such an input whole).
[[nodiscard]] std::optional<Hash> joined_pieces(std::span<const PieceValue> pieces, ByteView tail);

// The digest of `head` followed by `body`, their pieces hashed on up to `lanes` threads. None
// when the two hold fewer than two whole pieces, or `head` is a piece or longer.
[[nodiscard]] std::optional<Hash> in_pieces(ByteView head, ByteView body, std::size_t lanes = kPieceLanes);

}  // namespace vek::hash
