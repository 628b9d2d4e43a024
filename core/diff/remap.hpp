#pragma once
// Keeping anchors and ranges right when edits are cut out of changes or folded into others.
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/objects/types.hpp"

namespace vek {

// How far each file's own atom indices move when a change's edits are appended to another's.
using NodeOffsets = std::unordered_map<NodeId, std::uint32_t, std::hash<NodeId>>;

struct NodeIndexHash {
  std::size_t operator()(const std::pair<NodeId, std::uint32_t>& k) const noexcept {
    return std::hash<NodeId>{}(k.first) * 0x9e3779b97f4a7c15ULL ^ k.second;
  }
};
// (node, old index) -> new index of the atoms a path selection keeps.
using Renumbering = std::unordered_map<std::pair<NodeId, std::uint32_t>, std::uint32_t, NodeIndexHash>;

namespace diff {
// Anchor of an edit of change X as it is stored in R's new version.
Vertex remap_anchor(const Vertex& anchor, const Hash& receiver, const NodeOffsets& offsets, const NodeId& node);
std::vector<AtomRange> remap_range(std::span<const AtomRange> ranges, const Hash& receiver,
                                   const NodeOffsets& offsets, const NodeId& node);
// Copies of the edits (or tree operations) whose node is in the set, in order.
std::vector<Edit> edits_in_nodes(std::span<const Edit> edits, const std::set<NodeId>& nodes);
std::vector<TreeOp> tree_ops_in_nodes(std::span<const TreeOp> ops, const std::set<NodeId>& nodes);
// A copy of the operation whose all-zero reference names `change`.
TreeOp resolve_self(const TreeOp& op, const Hash& change);
}  // namespace diff

namespace history {
inline std::vector<Edit> edits_in_nodes(std::span<const Edit> edits, const std::set<NodeId>& nodes) {
  return diff::edits_in_nodes(edits, nodes);
}
inline std::vector<TreeOp> tree_ops_in_nodes(std::span<const TreeOp> ops, const std::set<NodeId>& nodes) {
  return diff::tree_ops_in_nodes(ops, nodes);
}
}  // namespace history

namespace snapshot {
inline std::vector<Edit> edits_in_nodes(std::span<const Edit> edits, const std::set<NodeId>& nodes) {
  return diff::edits_in_nodes(edits, nodes);
}
inline std::vector<TreeOp> tree_ops_in_nodes(std::span<const TreeOp> ops, const std::set<NodeId>& nodes) {
  return diff::tree_ops_in_nodes(ops, nodes);
}
// Copies of the edits flagged 1, with the self-referencing anchors of inserts renumbered.
std::vector<Edit> selected_edits(std::span<const Edit> edits, std::span<const std::uint8_t> flags,
                                 const Renumbering& renumbering);
// Removes and returns the entries of the listed nodes, in list order; absent nodes are passed over.
template <class Entry>
std::vector<Entry> take_entries_of_nodes(std::map<NodeId, Entry>& entries, std::span<const NodeId> nodes) {
  std::vector<Entry> out;
  for (const auto& n : nodes) {
    auto it = entries.find(n);
    if (it == entries.end()) continue;
    out.push_back(std::move(it->second));
    entries.erase(it);
  }
  return out;
}
}  // namespace snapshot

}  // namespace vek
