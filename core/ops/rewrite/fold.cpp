/*
 * Checks that one change can be folded into an earlier one, then appends its tree operations and
 * edits and works out where they land. first_unknown only reads and stops at the first reference
 * it can't place. append_folded and folded_map share the same arithmetic: operations shift by the
 * count already in the receiving change, inserted lines by that file's count. folded_map therefore
 * needs the receiving change as it was before append_folded extends it.
 */
#include "core/ops/rewrite/fold.hpp"

#include <unordered_set>

#include "core/diff/remap.hpp"

namespace vek::rewrite {

namespace {

// The target's operations come first in the combined list, so a reference to them keeps its index
// and only becomes a self-reference. With offset 3, target operation 1 stays 1, while the added
// change's own operation 1 becomes 4.
OpId remap_op(const OpId& id, const Hash& target, std::uint32_t offset) {
  if (id.change == target) return OpId{Hash{}, id.index};
  if (id.change.is_zero()) return OpId{Hash{}, id.index + offset};
  return id;
}

// Atoms are numbered per file across inserts, so inserts of 2 and 3 lines into one file give
// offset 5. Files without inserts get no entry.
NodeOffsets line_offsets(const Change& into) {
  NodeOffsets offsets;
  for (const Edit& e : into.edits)
    if (e.tag == Edit::Tag::Insert) offsets[e.node] += static_cast<std::uint32_t>(e.lines.len());
  return offsets;
}

}  // namespace

std::optional<Unknown> first_unknown(const Change& added, const Hash& target, const State& target_state,
                                     bool created_parents) {
  std::unordered_set<NodeId> created;
  // Gathered up front, so a parent may be created by a later operation than the one that uses it.
  for (const TreeOp& op : added.tree_ops)
    if (op.tag == TreeOp::Tag::Create) created.insert(op.node);
  const auto known_node = [&](const NodeId& n) { return n.is_zero() || target_state.tree.introducer(n).has_value(); };
  const auto known_parent = [&](const NodeId& n) { return (created_parents && created.contains(n)) || known_node(n); };
  const auto known_op = [&](const OpId& id) {
    return id.change.is_zero() || id.change == target || target_state.contains_change(id.change);
  };
  const auto known_change = [&](const Hash& h) { return h.is_zero() || h == target || target_state.contains_change(h); };
  for (const TreeOp& op : added.tree_ops) {
    switch (op.tag) {
      case TreeOp::Tag::Create:
        if (!known_parent(op.parent)) return Unknown{"the parent directory", op.node};
        break;
      case TreeOp::Tag::Delete:
        if (!known_node(op.node) || !known_op(op.old)) return Unknown{"a removed file", op.node};
        break;
      case TreeOp::Tag::Move:
        if (!known_node(op.node) || !known_op(op.old) || !known_parent(op.parent)) return Unknown{"a moved file", op.node};
        break;
      case TreeOp::Tag::SetMode:
        if (!known_node(op.node) || !known_op(op.old)) return Unknown{"a file whose mode changed", op.node};
        break;
    }
  }
  for (const Edit& e : added.edits) {
    // A file the change creates itself is accepted here whatever created_parents says.
    if (!e.node.is_zero() && !created.contains(e.node) && !known_node(e.node)) return Unknown{"an edited file", e.node};
    if (e.tag == Edit::Tag::Insert) {
      for (const Vertex* v : {&e.after, &e.before})
        if (v->is_atom() && !known_change(v->atom.change)) return Unknown{"an edited line", e.node};
    } else if (e.tag == Edit::Tag::Delete) {
      for (const AtomRange& r : e.atoms)
        if (!known_change(r.change)) return Unknown{"an edited line", e.node};
    }
  }
  return std::nullopt;
}

void append_folded(Change& into, const Change& added, const Hash& target) {
  // Both offsets must be taken before the loops push anything, or the appended records would count
  // towards their own shift.
  const NodeOffsets offsets = line_offsets(into);
  const auto op_offset = static_cast<std::uint32_t>(into.tree_ops.size());
  for (TreeOp op : added.tree_ops) {
    if (op.tag != TreeOp::Tag::Create) op.old = remap_op(op.old, target, op_offset);
    into.tree_ops.push_back(std::move(op));
  }
  for (Edit e : added.edits) {
    if (e.tag == Edit::Tag::Insert) {
      e.after = diff::remap_anchor(e.after, target, offsets, e.node);
      e.before = diff::remap_anchor(e.before, target, offsets, e.node);
    } else if (e.tag == Edit::Tag::Delete) {
      e.atoms = diff::remap_range(e.atoms, target, offsets, e.node);
    }
    into.edits.push_back(std::move(e));
  }
}

RewriteMap folded_map(const Change& added, const Change& into) {
  const NodeOffsets offsets = line_offsets(into);
  RewriteMap map = RewriteMap::identity(added);
  // Keys keep the added change's own numbering and only the values move: after 5 existing lines,
  // atom 2 maps to 7.
  for (auto& [key, index] : map.atoms)
    if (auto it = offsets.find(key.node); it != offsets.end()) index += it->second;
  const auto op_offset = static_cast<std::uint32_t>(into.tree_ops.size());
  for (auto& [from, to] : map.ops) to += op_offset;
  return map;
}

}  // namespace vek::rewrite
