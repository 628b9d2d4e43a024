/*
 * Finds the path of a node as a change sees it, and lists the nodes a change touches. A path in
 * the tree view wins; only a node the view lacks is climbed through the change's create ops, and
 * move ops play no part. The entry index points into the view, so the view must outlive it.
 */
#include "core/ops/snapshot/node_path.hpp"

#include <algorithm>
#include <vector>

namespace vek::snapshot {

CreatedNodeMap created_node_map(std::span<const TreeOp> ops) {
  CreatedNodeMap out;
  for (const TreeOp& op : ops)
    if (op.tag == TreeOp::Tag::Create) out.try_emplace(op.node, CreatedNode{op.parent, op.name, op.kind});
  return out;
}

std::optional<std::string> node_path(const NodeId& node, const EntriesByNode& entries, const CreatedNodeMap& created) {
  if (auto it = entries.find(node); it != entries.end()) return it->second->first;
  if (!created.contains(node)) return std::nullopt;
  std::vector<const std::string*> names;
  NodeId cur = node;
  std::string lead;
  // A crafted change may create nodes in a cycle: no climb is longer than the map.
  for (std::size_t steps = 0;; ++steps) {
    auto c = created.find(cur);
    // A chain of n creates ends within n steps, so the limit cuts off only a climb that runs in a
    // circle.
    if (c == created.end() || steps > created.size()) return std::nullopt;
    names.push_back(&c->second.name);
    const NodeId& parent = c->second.parent;
    if (parent.is_zero()) break;
    if (auto e = entries.find(parent); e != entries.end()) {
      lead = e->second->first;
      break;
    }
    cur = parent;
  }
  std::string out = lead;
  // Names were gathered from the node upwards, so they are joined backwards. For b.c in a new
  // directory a under the known src, the names are b.c, a and the lead is src, giving src/a/b.c.
  // An empty lead, the root, adds no leading slash.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += **it;
  }
  return out;
}

std::string node_form(const NodeId& node) { return "<node " + node.to_hex_prefix(8) + ">"; }

std::string path_or_form(const NodeId& node, const EntriesByNode& entries, const CreatedNodeMap& created) {
  auto p = node_path(node, entries, created);
  return p ? std::move(*p) : node_form(node);
}

CreatedByPath created_nodes_by_path(std::span<const TreeOp> ops, const TreeEntries& view) {
  const CreatedNodeMap created = created_node_map(ops);
  CreatedByPath out;
  // Most working-copy changes create nothing: no index of the whole tree for them.
  if (created.empty()) return out;
  const EntriesByNode by_node = tree::entries_by_node(view);
  // Created nodes whose path cannot be found are left out, and two that share a path leave one
  // entry.
  for (const auto& [node, c] : created)
    if (auto p = node_path(node, by_node, created)) out.insert_or_assign(std::move(*p), std::pair{node, c.kind});
  return out;
}

const NodeId& node_of(const TreeOp& op) { return op.node; }

std::unordered_set<NodeId> touched_nodes(const Change& change) {
  std::unordered_set<NodeId> touched;
  for (const auto& e : change.edits) touched.insert(e.node);
  for (const auto& op : change.tree_ops) touched.insert(node_of(op));
  return touched;
}

std::vector<NodeId> touched_node_list(const Change& change) {
  std::vector<NodeId> out;
  out.reserve(change.edits.size() + change.tree_ops.size());
  for (const auto& e : change.edits) out.push_back(e.node);
  for (const auto& op : change.tree_ops) out.push_back(node_of(op));
  // unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  // The reserve counted every element, far more than the nodes when one file has many edits.
  out.shrink_to_fit();
  return out;
}

}  // namespace vek::snapshot
