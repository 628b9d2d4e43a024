// Flattening the tree graph into paths. It never fails: every irregularity becomes a problem,
// and clashing entries get distinct paths. The walks use explicit stacks, so deep trees and
// long chains cannot exhaust the call stack.
#include <algorithm>
#include <unordered_set>

#include "core/tree/tree_graph.hpp"

namespace vek {

namespace {

using Child = std::pair<OpId, const Placement*>;

// Compares parent and name only, so two ops that put a node in the same spot count as one
// placement.
bool same_place(const Placement& a, const Placement& b) { return a.parent == b.parent && a.name == b.name; }

// The mode a node ends up with and the op that set it; `op` stays empty for a node without mode
// ops.
struct Effective {
  Mode mode{};
  std::optional<OpId> op;
};

}  // namespace

// The graph is only read, so the `Placement` pointers gathered in phase 1 stay valid throughout.
// The phases depend on their order: the walk needs `multi` and `effective` from phase 2, and phase
// 4 needs `reached` and `blocked` from the walk.
TreeView tree::flatten(const TreeGraph& graph) {
  const TreeTables& t = graph.tables();
  TreeView view;
  auto& problems = view.problems;
  auto& entries = *view.entries;

  // Phase 1: children lists.
  HashMap<NodeId, std::vector<Child>> children;
  std::vector<NodeId> placed;
  placed.reserve(t.alive_placements_by_node.size());
  for (const auto& [node, ops] : t.alive_placements_by_node) {
    placed.push_back(node);
    for (const auto& op : ops.ops()) {
      auto p = t.placements.find(op);
      if (p != t.placements.end()) children[p->second.parent].emplace_back(op, &p->second);
    }
  }
  for (auto& [parent, list] : children) {
    // Sorting by name puts equal names side by side, which the grouping in phase 3 relies on. The
    // op id breaks ties, so conflict numbers do not depend on hash map order.
    std::sort(list.begin(), list.end(), [](const Child& a, const Child& b) {
      if (int c = a.second->name.compare(b.second->name); c != 0) return c < 0;
      return a.first < b.first;
    });
  }
  // Hash map order is arbitrary; sorting makes phases 2 and 4 report their problems in node order.
  std::sort(placed.begin(), placed.end());

  // Phase 2: per node, multiple placements and modes.
  std::unordered_set<NodeId> multi;
  HashMap<NodeId, Effective> effective;
  for (const auto& n : placed) {
    auto ps = graph.placements_of(n);
    if (ps.size() > 1) {
      bool all_equal = std::all_of(ps.begin(), ps.end(), [&](const auto& p) { return same_place(*p.second, *ps[0].second); });
      if (!all_equal) {
        std::vector<OpId> ops;
        ops.reserve(ps.size());
        for (const auto& p : ps) ops.push_back(p.first);
        problems.push_back(TreeProblem::multi_placement(n, std::move(ops)));
        multi.insert(n);
      }
    }
    auto ms = graph.modes_of(n);
    if (ms.size() > 1) {
      std::vector<Mode> distinct;
      for (const auto& m : ms) distinct.push_back(m.second);
      // `unique` drops only neighbours, hence the sort. Several ops that agree on one mode are no
      // conflict.
      std::sort(distinct.begin(), distinct.end(), mode_less);
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      if (distinct.size() > 1) problems.push_back(TreeProblem::mode_conflict(n, std::move(distinct)));
    }
    // The last op that `modes_of` returns wins, even when a conflict was reported.
    if (!ms.empty()) effective.emplace(n, Effective{ms.back().second, ms.back().first});
  }

  // Phase 3: walk from the root.
  const NodeId root{};
  std::vector<std::pair<NodeId, std::string>> stack{{root, std::string()}};
  std::unordered_set<NodeId> reached{root};
  std::unordered_set<NodeId> expanded;
  // Nodes under a reserved name: neither walked into nor reported again as orphans.
  std::unordered_set<NodeId> blocked;
  while (!stack.empty()) {
    // Moved out before the pop, since the pushes below may reallocate the stack.
    auto [c, p] = std::move(stack.back());
    stack.pop_back();
    auto kids = children.find(c);
    if (kids == children.end()) continue;
    const auto& list = kids->second;
    for (std::size_t start = 0; start < list.size();) {
      const std::string& g = list[start].second->name;
      std::size_t end = start + 1;
      while (end < list.size() && list[end].second->name == g) ++end;

      // A clash needs different nodes: one node placed twice under the same name gives a single
      // distinct id and keeps its plain name.
      std::vector<NodeId> distinct;
      for (std::size_t i = start; i < end; ++i) distinct.push_back(list[i].second->node);
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      const bool clash = distinct.size() > 1;
      if (clash) problems.push_back(TreeProblem::name_clash(c, g, distinct));

      const bool reserved = tree::is_reserved_name(g);
      for (std::size_t i = start; i < end; ++i) {
        const OpId& o = list[i].first;
        const NodeId& m = list[i].second->node;
        // Every directory above `c` is in `expanded`, because it was added when it pushed the
        // child leading here. `c` itself may not be there yet, so it is compared separately.
        if (m == c || expanded.contains(m)) {
          problems.push_back(TreeProblem::cycle(m));
          continue;
        }
        if (reserved) {
          problems.push_back(TreeProblem::reserved(m, c, g));
          reached.insert(m);
          blocked.insert(m);
          continue;
        }
        std::string component = g;
        // The number is the position within the name group. Two nodes both named "a" become
        // "a.vek-conflict-1" and "a.vek-conflict-2"; a node placed as "x" and as "y" in one
        // directory gets "x.vek-conflict-1" and "y.vek-conflict-1".
        if (clash || multi.contains(m)) component += ".vek-conflict-" + std::to_string(i - start + 1);
        std::string path = tree::join(p, component);
        NodeKind kind = m.is_zero() ? NodeKind::Dir : graph.kind_of(m).value_or(NodeKind::File);
        Effective eff;
        if (auto e = effective.find(m); e != effective.end()) eff = e->second;
        // When a node is placed twice at the same spot, both rounds build the same path and the
        // higher op id stays.
        entries.insert_or_assign(path, TreeEntry{m, kind, eff.mode, eff.op, o});
        // A directory is walked into once. Its further placements get an entry of their own, but
        // its contents appear only below the first one met. A node of unknown kind counts as a
        // file and is not entered.
        if (kind == NodeKind::Dir && !reached.contains(m)) {
          reached.insert(m);
          expanded.insert(c);
          stack.emplace_back(m, std::move(path));
        } else {
          reached.insert(m);
        }
      }
      start = end;
    }
  }

  // Phase 4: nodes the walk did not reach. Walking up from a node follows the same steps as
  // walking up from its parent, so each node's outcome is remembered and the walks stay linear.
  struct Outcome {
    bool cycle = false;
    bool silent = false;  // under a reserved name, already reported
    NodeId parent{};
  };
  std::unordered_set<NodeId> seen_cycles;
  std::unordered_set<std::string> seen_orphans;
  auto orphan_key = [](const NodeId& n, const NodeId& parent) {
    // Both ids have a fixed 16 bytes, so the joined key is unambiguous, and the explicit length
    // keeps zero bytes.
    return std::string(reinterpret_cast<const char*>(n.bytes.data()), 16) +
           std::string(reinterpret_cast<const char*>(parent.bytes.data()), 16);
  };
  for (const auto& pr : problems) {
    if (pr.kind == TreeProblem::Kind::Cycle) seen_cycles.insert(pr.node);
    if (pr.kind == TreeProblem::Kind::Orphan) seen_orphans.insert(orphan_key(pr.node, pr.parent));
  }
  HashMap<NodeId, Outcome> memo;
  for (const auto& n : placed) {
    if (reached.contains(n)) continue;
    std::vector<NodeId> chain;
    std::unordered_set<NodeId> visited;
    Outcome out;
    NodeId u = n;
    for (;;) {
      if (auto known = memo.find(u); known != memo.end()) {
        out = known->second;
        break;
      }
      // Back at a node of this same walk. Nodes that merely lead into the loop share the outcome:
      // with X under A, A under B and B under A, all three count as cycles.
      if (visited.contains(u)) {
        out = Outcome{true, false, {}};
        break;
      }
      visited.insert(u);
      chain.push_back(u);
      auto first = t.alive_placements_by_node.find(u);
      const Placement* fp = nullptr;
      if (first != t.alive_placements_by_node.end()) {
        for (const auto& op : first->second.ops()) {
          auto p = t.placements.find(op);
          if (p != t.placements.end()) {
            fp = &p->second;
            break;
          }
        }
      }
      // The climb ends at a node with no usable placement, and that node is reported as the
      // parent, however many steps above `n` it lies.
      if (!fp) {
        out = Outcome{false, false, u};
        break;
      }
      const NodeId& q = fp->parent;
      // Must come before the `reached` test: blocked nodes are in `reached` too, and would
      // otherwise make everything below them an orphan.
      if (blocked.contains(q)) {
        out = Outcome{false, true, q};
        break;
      }
      // The parent has a path but the walk did not come down to this node, as happens when the
      // parent is a file.
      if (reached.contains(q)) {
        out = Outcome{false, false, q};
        break;
      }
      u = q;
    }
    for (const auto& c : chain) memo.insert_or_assign(c, out);
    if (out.silent) continue;
    if (out.cycle) {
      if (seen_cycles.insert(n).second) problems.push_back(TreeProblem::cycle(n));
    } else if (seen_orphans.insert(orphan_key(n, out.parent)).second) {
      problems.push_back(TreeProblem::orphan(n, out.parent));
    }
  }

  // Phase 5: the directories table.
  view.directories.emplace(root, std::string());
  // A directory with several paths keeps the last one in the iteration order of `entries`.
  for (const auto& [path, e] : entries)
    if (e.kind == NodeKind::Dir) view.directories.insert_or_assign(e.node, path);
  return view;
}

}  // namespace vek
