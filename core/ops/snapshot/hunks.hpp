#pragma once
// The working-copy change cut into numbered hunks (one per tree op, then one per edit), and
// the choice of a part of it by paths or by hunk numbers.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/objects/types.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

struct Hunk {
  std::string path;  // empty when the element's node has no path
  std::string text;  // file_changes of a change holding only this element
  std::uint32_t index = 0;
  bool operator==(const Hunk&) const = default;
};

using Selection = std::pair<std::vector<TreeOp>, std::vector<Edit>>;

// Tree op i has index i; edit j has index T + j, T being the number of tree ops.
std::vector<Hunk> hunks(const Change& change, const State& base, const TreeEntries& view);

// The elements whose node's path is one of the texts or lies below one, with the new
// directories above them.
Selection select_paths(const Change& change, const TreeEntries& view, std::span<const std::string> paths);

// The elements with the given indices, and what they need: the creates of their nodes and of
// new directories above them, every edit of a created node, and inserts their anchors name.
// Lines the change inserts are renumbered per node in the kept inserts. Unknown indices are
// passed over. Without `with_needs`, exactly the given elements, for a caller whose choice
// already holds what each of them needs (an added file kept empty keeps its create alone).
Selection select_hunks(const Change& change, std::span<const std::uint32_t> indices, bool with_needs = true);

// The nodes of the listed hunks whose index is among `indices`.
std::set<NodeId> selected_hunk_nodes(std::span<const Hunk> hunks, const Change& change,
                                     std::span<const std::uint32_t> indices);

// Copies of the tree ops flagged 1, in order.
std::vector<TreeOp> selected_tree_ops(std::span<const TreeOp> ops, std::span<const std::uint8_t> flags);

}  // namespace vek::snapshot
