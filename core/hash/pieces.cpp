#include "core/hash/pieces.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "core/util/parallel.hpp"

extern "C" {
#include <blake3.h>
#include <blake3_impl.h>
}

namespace vek::hash {

namespace {

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr std::size_t kChunksPerPiece = kPieceBytes / kChunk;
constexpr std::size_t kChunksPerLeaf = kLeafBytes / kChunk;
static_assert(std::has_single_bit(kChunksPerPiece) && std::has_single_bit(kChunksPerLeaf));
static_assert(kChunksPerLeaf > 1 && kChunksPerLeaf <= kChunksPerPiece);

PieceValue from_words(const std::uint32_t cv[8]) {
  PieceValue out;
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(cv[i] >> (8 * b));
  return out;
}

PieceValue parent(const PieceValue& left, const PieceValue& right, std::uint8_t flags) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, static_cast<std::uint8_t>(PARENT | flags));
  return from_words(cv);
}

// One chunk (1 to 1,024 bytes), not the root.
PieceValue chunk_value(ByteView chunk, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const std::size_t blocks = (chunk.size() + BLAKE3_BLOCK_LEN - 1) / BLAKE3_BLOCK_LEN;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
    const std::size_t at = b * BLAKE3_BLOCK_LEN;
    const std::size_t len = std::min<std::size_t>(BLAKE3_BLOCK_LEN, chunk.size() - at);
    std::memcpy(block, chunk.data() + at, len);
    const auto flags = static_cast<std::uint8_t>((b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(len), counter, flags);
  }
  return from_words(cv);
}

// `n` values, a power of two, joined level by level as wide as the processor goes into the
// value of the subtree they make; `values` is spent.
PieceValue reduced(std::span<PieceValue> values) {
  std::size_t n = values.size();
  std::vector<const std::uint8_t*> inputs(n / 2 + 1);
  while (n > 1) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = values[2 * i].data();
    std::vector<std::uint8_t> next(n / 2 * 32);
    blake3_hash_many(inputs.data(), n / 2, 1, IV, 0, false, PARENT, 0, 0, next.data());
    for (std::size_t i = 0; i < n / 2; ++i) std::memcpy(values[i].data(), next.data() + 32 * i, 32);
    n /= 2;
  }
  return values[0];
}

// The input's chunks [first, last) as one subtree, `last - first` a power of two above one
// or the end of the input; `first` is a multiple of that power. `units` are the values of the
// input's whole units of `per_unit` chunks (a power of two) before the tail.
struct Joiner {
  std::span<const PieceValue> units;
  std::uint64_t per_unit;
  ByteView tail;
  std::uint64_t tail_first;  // the tail's first chunk

  PieceValue node(std::uint64_t first, std::uint64_t last) const {
    const std::uint64_t n = last - first;
    if (n >= per_unit && last <= tail_first && std::has_single_bit(n)) {
      const std::size_t from = static_cast<std::size_t>(first / per_unit), count = static_cast<std::size_t>(n / per_unit);
      if (count == 1) return units[from];
      std::vector<PieceValue> values(units.begin() + static_cast<std::ptrdiff_t>(from),
                                     units.begin() + static_cast<std::ptrdiff_t>(from + count));
      return reduced(values);
    }
    if (n == 1) {
      const std::size_t at = static_cast<std::size_t>((first - tail_first) * kChunk);
      return chunk_value(tail.subspan(at, std::min(kChunk, tail.size() - at)), first);
    }
    const std::uint64_t left = std::bit_floor(n - 1);
    return parent(node(first, first + left), node(first + left, last), 0);
  }
};

std::optional<Hash> joined_units(std::span<const PieceValue> units, std::uint64_t per_unit, ByteView tail) {
  const std::uint64_t tail_first = units.size() * per_unit;
  const std::uint64_t chunks = tail_first + (tail.size() + kChunk - 1) / kChunk;
  if (tail_first == 0) return blake3(tail);
  if (chunks == per_unit) return std::nullopt;  // a subtree's value is no root's
  Hash out;
  const Joiner j{units, per_unit, tail, tail_first};
  const std::uint64_t left = std::bit_floor(chunks - 1);
  const PieceValue root = parent(j.node(0, left), j.node(left, chunks), ROOT);
  std::memcpy(out.bytes.data(), root.data(), 32);
  return out;
}

// The value of `count` chunks (a power of two, at most a piece's) from chunk `first`, and the
// values of its units of `per_unit` chunks when `units` has room for them.
PieceValue subtree_value(ByteView bytes, std::uint64_t first, std::size_t count, std::span<PieceValue> units = {},
                         std::size_t per_unit = 0) {
  // The chunks side by side as wide as the processor goes, then their parents level by level.
  std::array<const std::uint8_t*, kChunksPerPiece> inputs;
  for (std::size_t i = 0; i < count; ++i) inputs[i] = bytes.data() + i * kChunk;
  std::array<std::uint8_t, kChunksPerPiece * 32> values;
  blake3_hash_many(inputs.data(), count, kChunk / BLAKE3_BLOCK_LEN, IV, first, true, 0, CHUNK_START, CHUNK_END,
                   values.data());
  for (std::size_t n = count; n > 1; n /= 2) {
    if (n * per_unit == count && units.size() == n)
      for (std::size_t i = 0; i < n; ++i) std::memcpy(units[i].data(), values.data() + 32 * i, 32);
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = values.data() + 64 * i;
    std::array<std::uint8_t, kChunksPerPiece * 16> next;
    blake3_hash_many(inputs.data(), n / 2, 1, IV, 0, false, PARENT, 0, 0, next.data());
    std::memcpy(values.data(), next.data(), n / 2 * 32);
  }
  PieceValue out;
  std::memcpy(out.data(), values.data(), 32);
  return out;
}

}  // namespace

PieceValue piece_value(ByteView piece, std::uint64_t index, std::span<PieceValue> leaves) {
  return subtree_value(piece, index * kChunksPerPiece, kChunksPerPiece, leaves, kChunksPerLeaf);
}

std::optional<Hash> joined_pieces(std::span<const PieceValue> pieces, ByteView tail) {
  return joined_units(pieces, kChunksPerPiece, tail);
}

PieceValue leaf_value(ByteView leaf, std::uint64_t index) {
  return subtree_value(leaf, index * kChunksPerLeaf, kChunksPerLeaf);
}

std::optional<Hash> joined_leaves(std::span<const PieceValue> leaves, ByteView tail) {
  return joined_units(leaves, kChunksPerLeaf, tail);
}

std::optional<Hash> in_pieces(ByteView head, ByteView body, std::size_t lanes) {
  const std::size_t skew = head.size();
  const std::size_t whole = (skew + body.size()) / kPieceBytes;
  if (whole < 2 || skew >= kPieceBytes) return std::nullopt;
  std::vector<PieceValue> values(whole);
  util::parallel_for_lanes(0, whole, std::max<std::size_t>(lanes, 1), [&](std::size_t i) {
    if (i > 0 || skew == 0) {
      values[i] = piece_value(body.subspan(i * kPieceBytes - skew, kPieceBytes), i);
      return;
    }
    // The first piece straddles the head and the body.
    Bytes first(kPieceBytes);
    std::memcpy(first.data(), head.data(), skew);
    std::memcpy(first.data() + skew, body.data(), kPieceBytes - skew);
    values[0] = piece_value(first, 0);
  });
  return joined_pieces(values, body.subspan(whole * kPieceBytes - skew));
}

void LeafHasher::take_leaf(ByteView leaf) {
  if (leaves_.empty()) first_.assign(leaf.begin(), leaf.end());
  leaves_.push_back(leaf_value(leaf, leaves_.size()));
}

void LeafHasher::update(ByteView part) {
  if (!pending_.empty()) {
    const std::size_t take = std::min(kLeafBytes - pending_.size(), part.size());
    pending_.insert(pending_.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
    part = part.subspan(take);
    if (pending_.size() < kLeafBytes) return;
    take_leaf(pending_);
    pending_.clear();
  }
  while (part.size() >= kLeafBytes) {
    take_leaf(part.first(kLeafBytes));
    part = part.subspan(kLeafBytes);
  }
  pending_.assign(part.begin(), part.end());
}

Hash LeafHasher::finalize(std::vector<PieceValue>& leaves) {
  std::optional<Hash> out = joined_leaves(leaves_, pending_);
  if (!out) out = blake3(first_);  // the one leaf is the whole input
  leaves = std::move(leaves_);
  leaves_.clear();
  return *out;
}

}  // namespace vek::hash
