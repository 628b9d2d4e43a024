/*
 * Works out the removals and moves that settle name clashes and multiply placed nodes against a
 * target tree. Directories that lead to a reported problem are marked first, then a walk from the
 * root goes down through them, grouping the entries of each directory by name. In each group that
 * needs settling, one candidate may stay and the rest are ended; a directory that stays is walked
 * in turn together with the entries of those that gave way. The sets of kept nodes and ended
 * placements are shared by the whole walk, so a decision made at one path binds the later ones.
 */
#include "core/tree/clash_resolution.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace vek::tree {

namespace {

struct Candidate {
  // Points into the graph's tables, which must stay unchanged while the resolver runs.
  const Placement* place = nullptr;
  OpId op{};
  bool from_loser = false;  // under a directory that gives way
};

struct Resolver {
  const TreeTables& tables;
  const TargetKind& target;
  const KeepFirst& before;

  HashMap<NodeId, std::vector<Candidate>> children;  // alive placements under each directory
  std::unordered_set<NodeId> dirty;                  // directories at or above something to settle
  std::unordered_set<NodeId> multi;                  // nodes placed at several names
  // A node enters kept once its final place is chosen; walked holds the directories already
  // entered.
  std::unordered_set<NodeId> kept, walked;
  // Placements already removed or moved, so that none gets a second op.
  std::set<OpId> ended;
  ClashResolution out;

  NodeKind kind_of(const NodeId& node) const {
    // The zero id is the root, a directory whatever the node table holds. A node missing from the
    // table counts as a file.
    if (node.is_zero()) return NodeKind::Dir;
    auto it = tables.nodes.find(node);
    return it == tables.nodes.end() ? NodeKind::File : it->second;
  }

  void index_children() {
    for (const auto& [node, ops] : tables.alive_placements_by_node) {
      if (ops.size() > 1) multi.insert(node);
      for (const OpId& op : ops.ops())
        if (auto p = tables.placements.find(op); p != tables.placements.end())
          children[p->second.parent].push_back(Candidate{&p->second, op, false});
    }
  }

  // A directory and everything above it, through each of its placements.
  void mark_dirty(const NodeId& dir) {
    std::vector<NodeId> stack{dir};
    while (!stack.empty()) {
      NodeId d = stack.back();
      stack.pop_back();
      // A directory already marked is not expanded again, which also ends the loop on cyclic
      // placements. The root has nothing above it.
      if (!dirty.insert(d).second || d.is_zero()) continue;
      if (auto it = tables.alive_placements_by_node.find(d); it != tables.alive_placements_by_node.end())
        for (const OpId& op : it->second.ops())
          if (auto p = tables.placements.find(op); p != tables.placements.end()) stack.push_back(p->second.parent);
    }
  }

  void mark_problems(const std::vector<TreeProblem>& problems) {
    for (const TreeProblem& p : problems) {
      if (p.kind == TreeProblem::Kind::Name) mark_dirty(p.parent);
      if (p.kind == TreeProblem::Kind::MultiPlacement)
        for (const OpId& op : p.placements)
          if (auto pl = tables.placements.find(op); pl != tables.placements.end()) mark_dirty(pl->second.parent);
    }
  }

  void end(const NodeId& node, const OpId& op) {
    if (ended.insert(op).second) out.ops.push_back(TreeOp::remove(node, op));
  }

  // The candidate to keep at a path the target holds as `want`: one of that kind not kept
  // elsewhere; one not from a directory that gives way first, then as `before` says.
  const Candidate* choose(const std::vector<Candidate>& group, NodeKind want) const {
    const Candidate* best = nullptr;
    for (const Candidate& c : group) {
      const NodeId& n = c.place->node;
      // A node kept at an earlier path, or a placement already ended there, can't be chosen again.
      if (kind_of(n) != want || kept.contains(n) || ended.contains(c.op)) continue;
      if (!best || (best->from_loser && !c.from_loser) ||
          (best->from_loser == c.from_loser && before(n, best->place->node)))
        best = &c;
    }
    return best;
  }

  // The directory at `path`: node `keep`, with the entries of `losers` merged into it.
  void walk(const std::string& path, const NodeId& keep, const std::vector<NodeId>& losers) {
    if (!walked.insert(keep).second) return;  // a cycle, or a directory reached twice
    std::vector<Candidate> all;
    if (auto it = children.find(keep); it != children.end()) all = it->second;
    for (const NodeId& l : losers)
      if (auto it = children.find(l); it != children.end())
        for (Candidate c : it->second) {
          c.from_loser = true;
          all.push_back(c);
        }
    // Brings equal names together for the grouping below. Ties go by op id, so the result does not
    // hang on the order in which the hash maps were iterated.
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
      if (int c = a.place->name.compare(b.place->name); c != 0) return c < 0;
      return a.op < b.op;
    });
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end_at = start + 1;
      while (end_at < all.size() && all[end_at].place->name == all[start].place->name) ++end_at;
      // The group is a copy that lives through the recursive walk below, so the pointer to the
      // staying candidate remains good.
      std::vector<Candidate> group(all.begin() + static_cast<std::ptrdiff_t>(start),
                                   all.begin() + static_cast<std::ptrdiff_t>(end_at));
      start = end_at;
      const std::string& name = group.front().place->name;
      if (is_reserved_name(name)) continue;
      const std::string at = join(path, name);
      // A lone entry still needs settling when it comes from a directory that gives way, since it
      // must move or go, or when its node has other placements.
      const bool settle = group.size() > 1 || std::any_of(group.begin(), group.end(), [&](const Candidate& c) {
                            return c.from_loser || multi.contains(c.place->node);
                          });
      if (!settle) {
        const NodeId& n = group.front().place->node;
        // Directories that lead to no problem are skipped with all they hold.
        if (kind_of(n) == NodeKind::Dir && dirty.contains(n)) walk(at, n, {});
        continue;
      }
      const std::optional<NodeKind> want = target(at);
      // Stays null when the target has nothing here or no candidate of its kind is free; the whole
      // group is then ended.
      const Candidate* stays = want ? choose(group, *want) : nullptr;
      // Compares addresses, not nodes, because one node may be in the group twice under different
      // placements.
      for (const Candidate& c : group)
        if (&c != stays) end(c.place->node, c.op);
      out.paths.push_back(at);
      if (!stays) continue;
      const NodeId node = stays->place->node;
      // Recorded before going deeper, so a group further down can't pick the same node.
      kept.insert(node);
      // Its one place is here: any other goes, wherever it is.
      if (auto it = tables.alive_placements_by_node.find(node); it != tables.alive_placements_by_node.end())
        for (const OpId& op : it->second.ops())
          if (op != stays->op) end(node, op);
      if (stays->place->parent != keep) {
        // Marks the old placement as used up without a removal, because the move below already
        // replaces it.
        ended.insert(stays->op);
        out.ops.push_back(TreeOp::move(node, stays->op, keep, name));
      }
      if (*want != NodeKind::Dir) continue;
      // The directories that gave way here, unless one is placed elsewhere too: its entries go
      // with it.
      std::vector<NodeId> merged;
      for (const Candidate& c : group) {
        const NodeId& n = c.place->node;
        // A directory also placed elsewhere keeps its entries for that other place, and one
        // already kept has its own walk.
        if (&c == stays || n == node || kind_of(n) != NodeKind::Dir || multi.contains(n) || kept.contains(n)) continue;
        if (std::find(merged.begin(), merged.end(), n) == merged.end()) merged.push_back(n);
      }
      // For example, directories A and B both sit at "src" and A stays: B's placement is ended and
      // B is passed as merged. A file "x" found only in B is then a lone entry from a loser, and
      // is moved under A if the target has a file at that path, else removed.
      walk(at, node, merged);
    }
  }
};

}  // namespace

ClashResolution resolve_clashes(const TreeGraph& graph, const TreeView& view, const TargetKind& target,
                                const KeepFirst& before) {
  Resolver r{graph.tables(), target, before, {}, {}, {}, {}, {}, {}, {}};
  r.mark_problems(view.problems);
  // With no name or placement problem there is nothing to settle, so the index is not built.
  if (r.dirty.empty()) return {};
  r.index_children();
  for (auto& [parent, list] : r.children)
    std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
      if (int c = a.place->name.compare(b.place->name); c != 0) return c < 0;
      return a.op < b.op;
    });
  r.walk(std::string(), NodeId{}, {});
  // The result is a member of a local, which a plain return would copy.
  return std::move(r.out);
}

}  // namespace vek::tree
