/*
 * Treats a change as one numbered run of elements, tree ops first and edits after them, and builds
 * partial changes from it. Rendering, choosing by number and looking up nodes share this
 * numbering, so an index means something only against the change it was made from. Choosing by
 * path works on whole nodes, while choosing by number marks single elements, adds what they depend
 * on, and then closes the gaps in the numbers of the inserted lines.
 */
#include "core/ops/snapshot/hunks.hpp"

#include <map>
#include <unordered_map>

#include "core/diff/remap.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/render_change.hpp"

namespace vek::snapshot {

namespace {

// With two tree ops, index 3 is edits[1]. Nothing is checked here: the index must be below the two
// counts added together.
const NodeId& element_node(const Change& c, std::size_t i) {
  return i < c.tree_ops.size() ? node_of(c.tree_ops[i]) : c.edits[i - c.tree_ops.size()].node;
}

// For each create op of the change: its node -> its index among the tree ops (the first).
std::unordered_map<NodeId, std::size_t> create_index(const Change& c) {
  std::unordered_map<NodeId, std::size_t> out;
  for (std::size_t i = 0; i < c.tree_ops.size(); ++i)
    if (c.tree_ops[i].tag == TreeOp::Tag::Create) out.try_emplace(c.tree_ops[i].node, i);
  return out;
}

}  // namespace

std::vector<Hunk> hunks(const Change& change, const State& base, const TreeEntries& view) {
  const EntriesByNode by_node = tree::entries_by_node(view);
  const CreatedNodeMap created = created_node_map(change.tree_ops);
  const std::size_t t = change.tree_ops.size();
  std::vector<Hunk> out;
  // The copy keeps the change's other fields; only its two lists are swapped, so that it holds a
  // single element at a time.
  Change one = change;
  one.tree_ops.clear();
  one.edits.clear();
  for (std::size_t i = 0; i < t + change.edits.size(); ++i) {
    if (i < t) one.tree_ops.assign(1, change.tree_ops[i]);
    else {
      // Drops the last tree op, which would otherwise be rendered again with each edit.
      one.tree_ops.clear();
      one.edits.assign(1, change.edits[i - t]);
    }
    Hunk h;
    h.path = node_path(element_node(change, i), by_node, created).value_or("");
    // `created` comes from the whole change: an edit of a new file is rendered without its create
    // op beside it, and its path could not be found from `one`.
    h.text = file_changes(one, base, view, created);
    h.index = static_cast<std::uint32_t>(i);
    out.push_back(std::move(h));
  }
  return out;
}

Selection select_paths(const Change& change, const TreeEntries& view, std::span<const std::string> paths) {
  const EntriesByNode by_node = tree::entries_by_node(view);
  const CreatedNodeMap created = created_node_map(change.tree_ops);
  std::set<NodeId> chosen;
  for (std::size_t i = 0; i < change.tree_ops.size() + change.edits.size(); ++i) {
    const NodeId& n = element_node(change, i);
    if (chosen.contains(n)) continue;
    auto p = node_path(n, by_node, created);
    if (p && inspect::path_matches_any(paths, *p)) chosen.insert(n);
  }
  // New directories above chosen new nodes come along.
  for (bool grew = true; grew;) {
    grew = false;
    // Walks a copy, so a parent added in this pass is climbed from in the next. With new a, a/b
    // and a/b/c.txt and only the file chosen, the first pass adds a/b, the second adds a, and the
    // third adds nothing and ends the loop.
    for (const NodeId& n : std::vector<NodeId>(chosen.begin(), chosen.end())) {
      auto c = created.find(n);
      if (c != created.end() && created.contains(c->second.parent) && chosen.insert(c->second.parent).second)
        grew = true;
    }
  }
  return {diff::tree_ops_in_nodes(change.tree_ops, chosen), diff::edits_in_nodes(change.edits, chosen)};
}

Selection select_hunks(const Change& change, std::span<const std::uint32_t> indices, bool with_needs) {
  const std::size_t t = change.tree_ops.size(), e = change.edits.size();
  std::vector<std::uint8_t> op_marks(t, 0), edit_marks(e, 0);
  for (std::uint32_t i : indices) {
    if (i < t) op_marks[i] = 1;
    else if (i - t < e) edit_marks[i - t] = 1;
  }

  // The own lines each insert adds: [first, first + count) of its node.
  std::vector<std::uint32_t> first(e, 0);
  // Lines are counted per node over all inserts, chosen or not: two inserts of 3 and 2 lines into
  // one node get first 0 and 3.
  std::unordered_map<NodeId, std::uint32_t> counted;
  std::unordered_map<NodeId, std::vector<std::size_t>> edits_of;
  for (std::size_t j = 0; j < e; ++j) {
    const Edit& x = change.edits[j];
    edits_of[x.node].push_back(j);
    if (x.tag != Edit::Tag::Insert) continue;
    std::uint32_t& c = counted[x.node];
    first[j] = c;
    c += static_cast<std::uint32_t>(x.lines.len());
  }
  auto insert_holding = [&](const NodeId& node, std::uint32_t k) -> std::optional<std::size_t> {
    auto it = edits_of.find(node);
    if (it == edits_of.end()) return std::nullopt;
    for (std::size_t j : it->second) {
      const Edit& x = change.edits[j];
      if (x.tag == Edit::Tag::Insert && k >= first[j] && k - first[j] < x.lines.len()) return j;
    }
    return std::nullopt;
  };
  const auto creates = create_index(change);

  // Repeats until a pass marks nothing new, since a need can have needs of its own. Marks are only
  // ever set, so the loop ends.
  for (bool grew = with_needs; grew;) {
    grew = false;
    auto mark = [&](std::uint8_t& m) {
      if (!m) m = 1, grew = true;
    };
    for (std::size_t i = 0; i < t; ++i) {
      const TreeOp& op = change.tree_ops[i];
      if (!op_marks[i] || op.tag != TreeOp::Tag::Create) continue;
      if (auto p = creates.find(op.parent); p != creates.end() && p->second != i) mark(op_marks[p->second]);
      if (auto it = edits_of.find(op.node); it != edits_of.end())
        for (std::size_t j : it->second) mark(edit_marks[j]);
    }
    for (std::size_t j = 0; j < e; ++j) {
      if (!edit_marks[j]) continue;
      const Edit& x = change.edits[j];
      if (auto c = creates.find(x.node); c != creates.end()) mark(op_marks[c->second]);
      if (x.tag != Edit::Tag::Insert) continue;
      for (const Vertex* v : {&x.after, &x.before}) {
        // A zero change id names a line this same change inserts; anchors on lines of other
        // changes need no further edit.
        if (!v->is_atom() || !v->atom.change.is_zero()) continue;
        if (auto holder = insert_holding(x.node, v->atom.index)) mark(edit_marks[*holder]);
      }
    }
  }

  Renumbering renumbering;
  std::unordered_map<NodeId, std::uint32_t> next;
  for (std::size_t j = 0; j < e; ++j) {
    const Edit& x = change.edits[j];
    if (!edit_marks[j] || x.tag != Edit::Tag::Insert) continue;
    std::uint32_t& n = next[x.node];
    for (std::uint32_t k = 0; k < x.lines.len(); ++k) renumbering[{x.node, first[j] + k}] = n++;
  }
  return {selected_tree_ops(change.tree_ops, op_marks), selected_edits(change.edits, edit_marks, renumbering)};
}

std::set<NodeId> selected_hunk_nodes(std::span<const Hunk> hunks, const Change& change,
                                     std::span<const std::uint32_t> indices) {
  std::set<NodeId> out;
  const std::size_t total = change.tree_ops.size() + change.edits.size();
  for (const Hunk& h : hunks) {
    // The bound comes first because element_node indexes the lists unchecked.
    if (h.index >= total || std::find(indices.begin(), indices.end(), h.index) == indices.end()) continue;
    out.insert(element_node(change, h.index));
  }
  return out;
}

std::vector<TreeOp> selected_tree_ops(std::span<const TreeOp> ops, std::span<const std::uint8_t> flags) {
  std::vector<TreeOp> out;
  // Ops beyond the end of a shorter flag list count as not chosen.
  for (std::size_t i = 0; i < ops.size() && i < flags.size(); ++i)
    if (flags[i] == 1) out.push_back(ops[i]);
  return out;
}

}  // namespace vek::snapshot
