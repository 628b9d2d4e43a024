#pragma once
// Paths of tree nodes as a change sees them: the base tree's entries first, then the names
// along the parents that the change's own create ops give.
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/objects/types.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

// A node that a create op of the change makes: where it goes and what it is.
struct CreatedNode {
  NodeId parent{};
  std::string name;
  NodeKind kind = NodeKind::File;
};
using CreatedNodeMap = std::unordered_map<NodeId, CreatedNode>;
using EntriesByNode = std::unordered_map<NodeId, const tree::EntryItem*>;

// The nodes the create ops make; of two creates of one node the first counts.
CreatedNodeMap created_node_map(std::span<const TreeOp> ops);

// The node's path in the tree view, else the names climbed through created parents up to a
// parent the view knows (the root counts as known, with the empty path). None when the climb
// meets a parent known to neither.
std::optional<std::string> node_path(const NodeId& node, const EntriesByNode& entries, const CreatedNodeMap& created);

// "<node " + the first 8 hex digits + ">": how a node without a path is shown.
std::string node_form(const NodeId& node);

// node_path, or the node form when there is none.
std::string path_or_form(const NodeId& node, const EntriesByNode& entries, const CreatedNodeMap& created);

// Path -> (node, kind) of every node a create op of the change makes whose path can be found.
using CreatedByPath = std::unordered_map<std::string, std::pair<NodeId, NodeKind>>;
CreatedByPath created_nodes_by_path(std::span<const TreeOp> ops, const TreeEntries& view);

// The node an element of a change is about: the created, deleted, moved or re-moded node, or
// the edited file.
const NodeId& node_of(const TreeOp& op);
inline const NodeId& node_of(const Edit& e) { return e.node; }
// Every node a change edits, creates, removes, moves or gives a mode.
std::unordered_set<NodeId> touched_nodes(const Change& change);
// The same nodes as an ascending list, each once.
std::vector<NodeId> touched_node_list(const Change& change);

}  // namespace vek::snapshot
