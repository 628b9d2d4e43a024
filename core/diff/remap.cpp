/*
 * Rewrites references to atoms when edits are folded into another change or cut down to a
 * selection. An all-zero hash stands for the change holding the reference, so an atom's name
 * depends on where the edit is stored. Folding uses `remap_anchor` and `remap_range`, cutting uses
 * `selected_edits`; inputs stay untouched.
 */
#include "core/diff/remap.hpp"

#include "core/error/unreachable.hpp"

namespace vek {
namespace {

// A node missing from the map has no shift.
std::uint32_t offset_of(const NodeOffsets& offsets, const NodeId& node) {
  auto it = offsets.find(node);
  return it == offsets.end() ? 0 : it->second;
}

}  // namespace

namespace diff {

// Atoms of the receiver keep their index and become self-references. Self-references of the moved
// change shift by the node's offset: with offset 5, index 2 becomes 7. Atoms of third changes stay
// as they are.
Vertex remap_anchor(const Vertex& anchor, const Hash& receiver, const NodeOffsets& offsets, const NodeId& node) {
  if (!anchor.is_atom()) return anchor;
  if (anchor.atom.change == receiver) return Vertex::at(Hash::zero(), anchor.atom.index);
  if (anchor.atom.change.is_zero()) return Vertex::at(Hash::zero(), anchor.atom.index + offset_of(offsets, node));
  return anchor;
}

std::vector<AtomRange> remap_range(std::span<const AtomRange> ranges, const Hash& receiver,
                                   const NodeOffsets& offsets, const NodeId& node) {
  std::vector<AtomRange> out;
  out.reserve(ranges.size());
  // One offset serves the whole list, and both ends move by it, so a range keeps its length.
  const std::uint32_t off = offset_of(offsets, node);
  for (const auto& r : ranges) {
    if (r.change == receiver)
      out.push_back(AtomRange{Hash::zero(), r.from, r.to});
    else if (r.change.is_zero())
      out.push_back(AtomRange{Hash::zero(), r.from + off, r.to + off});
    else
      out.push_back(r);
  }
  return out;
}

std::vector<Edit> edits_in_nodes(std::span<const Edit> edits, const std::set<NodeId>& nodes) {
  std::vector<Edit> out;
  for (const auto& e : edits)
    if (nodes.contains(e.node)) out.push_back(e);  // an insert's copy shares its line table
  return out;
}

std::vector<TreeOp> tree_ops_in_nodes(std::span<const TreeOp> ops, const std::set<NodeId>& nodes) {
  std::vector<TreeOp> out;
  for (const auto& op : ops)
    if (nodes.contains(op.node)) out.push_back(op);
  return out;
}

TreeOp resolve_self(const TreeOp& op, const Hash& change) {
  TreeOp out = op;
  // A Create passes through unchanged, even when its `old.change` is all zero.
  if (op.tag != TreeOp::Tag::Create && out.old.change.is_zero()) out.old.change = change;
  return out;
}

}  // namespace diff

namespace snapshot {

std::vector<Edit> selected_edits(std::span<const Edit> edits, std::span<const std::uint8_t> flags,
                                 const Renumbering& renumbering) {
  if (flags.size() < edits.size()) VEK_UNREACHABLE("selection flags shorter than the edit list");
  // Only self-references are looked up; an atom the renumbering lacks keeps its index.
  auto renumber = [&](const Vertex& v, const NodeId& node) {
    if (!v.is_atom() || !v.atom.change.is_zero()) return v;
    auto it = renumbering.find({node, v.atom.index});
    return it == renumbering.end() ? v : Vertex::at(Hash::zero(), it->second);
  };
  std::vector<Edit> out;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Any value other than 1 drops the edit.
    if (flags[i] != 1) continue;
    Edit e = edits[i];
    if (e.tag == Edit::Tag::Insert) {
      e.after = renumber(e.after, e.node);
      e.before = renumber(e.before, e.node);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace snapshot
}  // namespace vek
