#pragma once
// Turning edited text into graph edits against the lines of a base state.
#include <span>
#include <utility>
#include <vector>

#include "core/objects/types.hpp"

namespace vek::diff {

// Lines of a text, each keeping its newline; a last line without one is included.
std::vector<ByteView> split_lines(ByteView text);

// At most one delete (first) of the vanished old atoms, then one insert per run of new lines.
std::vector<Edit> diff_file(const NodeId& node, std::span<const std::pair<AtomId, Bytes>> old_lines,
                            ByteView new_text);
std::vector<Edit> diff_lines(const NodeId& node, std::span<const AtomId> old_atoms,
                             std::span<const ByteView> old_lines, ByteView new_text);

namespace detail {
// `diff_lines`, saying whether lines equal at the same place counted from either end skip the
// interner: they take the old line's number, which interning them would find. The same edits
// either way; the full way is kept to hold the short one to it.
std::vector<Edit> diff_lines(const NodeId& node, std::span<const AtomId> old_atoms,
                             std::span<const ByteView> old_lines, ByteView new_text, bool ends_first);
}  // namespace detail

// Neighbouring indices of one change join one range; nothing is sorted.
std::vector<AtomRange> ranges_of(std::span<const AtomId> atoms);

}  // namespace vek::diff
