/*
 * Collects the hashes of the changes that a new change rests on into one ordered set.
 * dependencies_of goes through the tree ops, then the edits, adding the changes they name and
 * setting aside the nodes they touch; those nodes' introducers join at the end. A delete also
 * brings in the changes behind the lines that follow it, taken from the node's graph when one is
 * loaded and from its view otherwise. nodes_views_miss names the nodes whose view cannot answer
 * that, so its answer matters before views are passed in.
 */
#include "core/ops/snapshot/dependencies.hpp"

#include <algorithm>
#include <set>

#include "core/ops/snapshot/loaded_graph.hpp"

namespace vek::snapshot {

namespace {

// Each hash enters the set through here, so a zero hash cannot reach the result.
void add(std::set<Hash>& d, const Hash& h) {
  if (!h.is_zero()) d.insert(h);
}

// The alive lines that follow one deleted line: whoever put them there must stay before us.
void add_followers(std::set<Hash>& d, const FileGraph& g, const AtomId& id) {
  const SuccessorSet* next = g.successors(Vertex{Vertex::Tag::Atom, id});
  if (next == nullptr) return;
  for (const Vertex& v : *next) {
    if (!v.is_atom()) continue;
    const Atom* a = g.atom(v.atom);
    if (a != nullptr && a->alive()) add(d, v.atom.change);
  }
}

void add_range_followers(std::set<Hash>& d, const FileGraph& g, const AtomRange& r) {
  // Leaves before the unsigned subtraction below, which would wrap to a huge length if `to` were
  // under `from`.
  if (r.to <= r.from) return;
  // A range longer than the graph names atoms that do not exist; walk the graph instead.
  if (r.to - r.from <= g.atoms().size()) {
    for (std::uint32_t k = r.from; k < r.to; ++k) add_followers(d, g, AtomId{r.change, k});
    return;
  }
  for (const auto& [id, atom] : g.atoms())
    if (id.change == r.change && id.index >= r.from && id.index < r.to) add_followers(d, g, id);
}

// The same from a view, which knows the alive lines only (nodes_views_miss vouches for that).
void add_range_followers(std::set<Hash>& d, const FileView& v, const AtomRange& r) {
  // An atom without a position in the view is skipped silently, so its followers would be lost
  // from the result.
  for (std::uint32_t k = r.from; k < r.to; ++k)
    if (auto at = v.position(AtomId{r.change, k}))
      for (const Hash& h : v.followers(*at)) add(d, h);
}

const FileView* view_of(const BaseViews& views, const NodeId& node) {
  auto it = views.find(node);
  return it == views.end() ? nullptr : it->second.get();
}

}  // namespace

std::vector<Hash> dependencies_of(const Change& change, const State& state) {
  return dependencies_of(change, state, BaseViews{});
}

std::vector<NodeId> nodes_views_miss(const Change& change, const State& state, const BaseViews& views) {
  std::vector<NodeId> out;
  for (const Edit& e : change.edits) {
    // A loaded graph is preferred by dependencies_of, so the view is not consulted for such a
    // node.
    if (e.tag != Edit::Tag::Delete || loaded_graph(state, e.node) != nullptr) continue;
    const FileView* v = view_of(views, e.node);
    if (v == nullptr || std::find(out.begin(), out.end(), e.node) != out.end()) continue;
    for (const AtomRange& r : e.atoms) {
      // A range longer than the view must hold some atom the view lacks: 0 to 10 against 4 lines
      // is missed without a single lookup.
      bool missed = r.to > r.from && r.to - r.from > v->line_count();
      for (std::uint32_t k = r.from; !missed && k < r.to; ++k) missed = !v->position(AtomId{r.change, k});
      if (missed) {
        out.push_back(e.node);
        break;
      }
    }
  }
  return out;
}

std::vector<Hash> dependencies_of(const Change& change, const State& state, const BaseViews& views) {
  std::vector<NodeId> nodes;
  std::set<Hash> d;
  for (const TreeOp& op : change.tree_ops) {
    switch (op.tag) {
      // Only the parent must already exist; the node itself comes from this change.
      case TreeOp::Tag::Create: nodes.push_back(op.parent); break;
      case TreeOp::Tag::Delete:
        nodes.push_back(op.node);
        add(d, op.old.change);
        break;
      case TreeOp::Tag::Move:
        nodes.push_back(op.node);
        nodes.push_back(op.parent);
        add(d, op.old.change);
        break;
      case TreeOp::Tag::SetMode:
        nodes.push_back(op.node);
        add(d, op.old.change);
        break;
    }
  }
  for (const Edit& e : change.edits) {
    nodes.push_back(e.node);
    switch (e.tag) {
      case Edit::Tag::Insert:
        // Both neighbours count, since the insert's place is defined by them; an end that is not
        // an atom names no change.
        if (e.after.is_atom()) add(d, e.after.atom.change);
        if (e.before.is_atom()) add(d, e.before.atom.change);
        break;
      case Edit::Tag::Delete: {
        const FileGraph* g = loaded_graph(state, e.node);
        const FileView* v = g == nullptr ? view_of(views, e.node) : nullptr;
        for (const AtomRange& r : e.atoms) {
          // Added even for an empty range, before any follower is sought.
          add(d, r.change);
          if (g != nullptr) add_range_followers(d, *g, r);
          else if (v != nullptr) add_range_followers(d, *v, r);
        }
        break;
      }
      case Edit::Tag::Replace:
        // Where several replacements stand at once, each of them becomes a dependency.
        if (e.old_content)
          for (const auto& [by, content] : state.current_replacements(e.node)) add(d, by);
        break;
    }
  }
  // Repeated nodes do no harm, as the set merges their introducers.
  for (const NodeId& n : nodes)
    if (auto intro = state.tree.introducer(n)) add(d, *intro);
  return {d.begin(), d.end()};
}

}  // namespace vek::snapshot
