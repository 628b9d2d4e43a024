#pragma once
// Settling a tree graph's clashes to a tree known to be right (the target): where two nodes
// hold one name, or one node is placed at several names, the node the target has at that path
// stays (moved under the directory that stays, when it came from one that gives way) and every
// other placement there is deleted. A directory that gives way has its entries merged into the
// one that stays, name by name, in the same way. A name the target lacks keeps none of its
// clashing nodes.
//
// The ops name only placements the graph holds, never one they make themselves, so they can
// open a change whose remaining ops are worked out against the graph they leave.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/objects/types.hpp"
#include "core/tree/tree_graph.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::tree {

// What the target holds at a path: none, a directory (`NodeKind::Dir`) or an entry of a kind.
using TargetKind = std::function<std::optional<NodeKind>(std::string_view path)>;

struct ClashResolution {
  std::vector<TreeOp> ops;
  // The paths settled, parents before their entries: each now holds the node kept there, or
  // nothing.
  std::vector<std::string> paths;
};

// Of two nodes fit to stay at a path, whether the first is kept rather than the second.
using KeepFirst = std::function<bool(const NodeId& a, const NodeId& b)>;

// `view` is the graph's flattened view. Among the nodes fit to stay at a path, one already under
// the directory that stays is kept before one from a directory that gives way, then `before`
// decides.
ClashResolution resolve_clashes(const TreeGraph& graph, const TreeView& view, const TargetKind& target,
                                const KeepFirst& before);

}  // namespace vek::tree
