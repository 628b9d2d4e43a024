#pragma once
// BLAKE3 of a long stretch of a file, read and hashed a piece at a time on a few threads at once,
// each piece hashed by the thread that read it while it is still in the processor's cache.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/hash/hash.hpp"
#include "core/hash/pieces.hpp"

namespace vek::hash {

// The hash of the file's bytes [from, from + length), as `hash::blake3` of those bytes gives it.
// None when a read fails or the stretch holds fewer than two whole pieces (hash::kPieceBytes):
// hash such a stretch in one pass. `leaves`, when given, gets the values of the stretch's whole
// leaves (hash::kLeafBytes each), in order.
[[nodiscard]] std::optional<Hash> file_stretch_in_pieces(const fs::ReadableFile& file, std::uint64_t from,
                                                         std::uint64_t length, std::size_t lanes = kPieceLanes,
                                                         std::vector<PieceValue>* leaves = nullptr);

}  // namespace vek::hash
