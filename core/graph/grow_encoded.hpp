#pragma once
// A file graph's encoding grown by later changes' edits straight from its bytes: a checkpoint
// writes the graph of every file edited since the one before, and edits only ever add atoms,
// edges and deleters, so most of each new encoding is the old one as it lies.
#include <optional>
#include <span>
#include <vector>

#include "core/lines/lines.hpp"
#include "core/objects/types.hpp"
#include "core/util/bytes.hpp"

namespace vek::graph {

// One change's edits of the file, applied in this order.
struct ChangeEdits {
  Hash change{};
  std::vector<const Edit*> edits;
};

// The bytes FileGraph::encode_to gives for the graph `old` decodes to once each change's edits
// are applied to it in turn (FileGraph::apply_edits). None when `old` is not exactly in the form
// encode_to writes (a map of the atoms and the edges, each strictly ascending, deleters strictly
// ascending, shortest heads, nothing after): the caller then decodes and builds, which also
// tells what is wrong with bytes that do not decode.
[[nodiscard]] std::optional<Bytes> grow_encoded(ByteView old, std::span<const ChangeEdits> changes);

// What a fresh FileGraph encodes to once `change`'s insert of all of `lines` between the start
// and the end is applied to it: a checkpoint built from the changes alone starts nearly every
// file so, and building that graph only to encode it took most of the writer's time.
[[nodiscard]] Bytes encode_whole_insert(const Hash& change, const Lines& lines);

// grow_encoded of encode_whole_insert's bytes by the `later` changes, without reading those bytes
// back. None only for more lines than 32-bit indices hold.
[[nodiscard]] std::optional<Bytes> grow_whole_insert(const Hash& change, const Lines& lines,
                                                     std::span<const ChangeEdits> later);

}  // namespace vek::graph
