/*
 * Hashes a file range by dividing it into whole pieces plus a shorter tail. Lanes claim piece
 * numbers from a shared counter, and each writes only its piece's slots in arrays sized
 * beforehand, so no lock is needed. Once they finish, the calling thread reads the tail and joins
 * everything into the root hash.
 */
#include "core/hash/file_pieces.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "core/hash/pieces.hpp"
#include "core/util/parallel.hpp"

namespace vek::hash {

std::optional<Hash> file_stretch_in_pieces(const fs::ReadableFile& file, std::uint64_t from, std::uint64_t length,
                                           std::size_t lanes, std::vector<PieceValue>* leaves) {
  const std::uint64_t whole = length / kPieceBytes;
  // A single piece may be the entire input, and a subtree's value cannot serve as a root's.
  if (whole < 2) return std::nullopt;
  std::vector<PieceValue> values(static_cast<std::size_t>(whole));
  if (leaves != nullptr) leaves->assign(static_cast<std::size_t>(length / kLeafBytes), PieceValue{});
  Bytes tail(static_cast<std::size_t>(length - whole * kPieceBytes));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  util::parallel_for(std::size_t{0}, std::max<std::size_t>(lanes, 1), [&](std::size_t) {
    // Left unfilled, and small enough to stay in the processor's cache between read and hash.
    const std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kPieceBytes]);
    const std::span<std::uint8_t> piece(buf.get(), kPieceBytes);
    for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < values.size();) {
      if (!file.read_exact_at(from + i * kPieceBytes, piece)) {
        failed = true;
        return;
      }
      values[i] = piece_value(piece, i,
                              leaves != nullptr ? std::span(*leaves).subspan(i * kLeavesPerPiece, kLeavesPerPiece)
                                                : std::span<PieceValue>());
    }
  });
  if (failed || !file.read_exact_at(from + whole * kPieceBytes, tail)) return std::nullopt;
  if (leaves != nullptr)
    for (std::size_t k = 0; (k + 1) * kLeafBytes <= tail.size(); ++k) {
      // Leaf numbers continue after the pieces' own, since a leaf's position enters its value; a
      // remainder shorter than a leaf gets none.
      const std::size_t index = static_cast<std::size_t>(whole) * kLeavesPerPiece + k;
      (*leaves)[index] = leaf_value(ByteView(tail).subspan(k * kLeafBytes, kLeafBytes), index);
    }
  return joined_pieces(values, tail);
}

}  // namespace vek::hash
