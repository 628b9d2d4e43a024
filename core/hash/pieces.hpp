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
#include <vector>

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
// index * kPieceBytes. `leaves`, when it holds kLeavesPerPiece values, gets those of the piece's
// leaves on the way.
[[nodiscard]] PieceValue piece_value(ByteView piece, std::uint64_t index, std::span<PieceValue> leaves = {});

// Bytes of a leaf: the finer grain at which a stretch of an input is checked alone, against
// the values of every leaf kept beside it (a reader that uses a few stretches of a large file
// hashes those, not the file).
inline constexpr std::size_t kLeafBytes = std::size_t{16} << 10;
inline constexpr std::size_t kLeavesPerPiece = kPieceBytes / kLeafBytes;

// The value of the input's leaf number `index`: exactly `kLeafBytes` bytes from
// index * kLeafBytes.
[[nodiscard]] PieceValue leaf_value(ByteView leaf, std::uint64_t index);

// The hash of the input made of `leaves` whole leaves, in order, followed by `tail` (fewer than
// kLeafBytes bytes, possibly none). None for one whole leaf alone, as for pieces.
[[nodiscard]] std::optional<Hash> joined_leaves(std::span<const PieceValue> leaves, ByteView tail);

// The hash of the input made of `pieces` whole pieces, in order, followed by `tail` (fewer than
// kPieceBytes bytes, possibly none). None for one whole piece alone, which is the root itself
// (hash such an input whole).
[[nodiscard]] std::optional<Hash> joined_pieces(std::span<const PieceValue> pieces, ByteView tail);

// The digest of `head` followed by `body`, their pieces hashed on up to `lanes` threads. None
// when the two hold fewer than two whole pieces, or `head` is a piece or longer.
[[nodiscard]] std::optional<Hash> in_pieces(ByteView head, ByteView body, std::size_t lanes = kPieceLanes);

// BLAKE3 of an input fed in parts, the digest hash::Hasher gives, with the values of its whole
// leaves taken on the way (for a file whose stretches are later checked alone).
class LeafHasher {
 public:
  void update(ByteView part);
  // The digest of all that was fed; `leaves` gets the whole leaves' values, in order.
  [[nodiscard]] Hash finalize(std::vector<PieceValue>& leaves);

 private:
  void take_leaf(ByteView leaf);
  std::vector<PieceValue> leaves_;
  Bytes pending_;  // the start of the next leaf
  Bytes first_;    // the first leaf's bytes, for an input of that one leaf alone (its root)
};

}  // namespace vek::hash
