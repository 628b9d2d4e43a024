/*
 * Checks how a graph's living placements become a map from path to entry, with a list of problems
 * for what cannot be placed plainly. Most tests apply ops to a fresh graph and flatten it
 * directly; some ask the graph for the view it holds. The main table covers clashes, several
 * placements of one node, orphans, cycles and mode conflicts, and the later tests cover reserved
 * names, name order and very deep trees. Expected paths and problems are compared in order, so the
 * order of the output is tested too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using P = TreeProblem;

// The default id stands for the root directory. It needs no creating op: placements under it are
// reachable from the start.
const NodeId kRoot{};

// Keeps the order of the entries map, so comparing with a list also checks how paths sort.
std::vector<std::string> paths(const TreeView& v) {
  std::vector<std::string> out;
  for (const auto& [p, e] : *v.entries) out.push_back(p);
  return out;
}

TEST(TreeFlatten, EmptyGraph) {
  TreeGraph g;
  const auto& v = g.view();
  EXPECT_TRUE(v.entries->empty());
  EXPECT_TRUE(v.problems.empty());
  // The root counts as a directory with the empty path, but it is not an entry.
  ASSERT_EQ(v.directories.size(), 1u);
  EXPECT_EQ(v.directories.at(kRoot), "");
}

TEST(TreeFlatten, NestedPathsKindsAndModes) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "src"));
  g.apply_op(change(1), 1, mk_file(node(2), node(1), "run.sh", Mode{true, false}));
  g.apply_op(change(1), 2, mk_dir(node(3), node(1), "lib"));
  g.apply_op(change(1), 3, TreeOp::create(node(4), NodeKind::Symlink, {}, node(3), "l"));
  auto v = tree::flatten(g);
  EXPECT_TRUE(v.problems.empty());
  EXPECT_EQ(paths(v), (std::vector<std::string>{"src", "src/lib", "src/lib/l", "src/run.sh"}));
  const auto& run = v.entries->at("src/run.sh");
  EXPECT_TRUE(run.mode.exec);
  // Nothing has changed the mode since, so the creating op 1/1 is both the placement and the mode
  // op.
  EXPECT_EQ(run.mode_op, op(1, 1));
  EXPECT_EQ(run.placement, op(1, 1));
  // A directory has no mode op.
  const auto& src = v.entries->at("src");
  EXPECT_EQ(src.kind, NodeKind::Dir);
  EXPECT_FALSE(src.mode_op);
  EXPECT_FALSE(src.mode.exec || src.mode.opaque);
  EXPECT_EQ(v.directories.at(node(3)), "src/lib");
}

// Graphs whose flattening has to number, drop or report nodes: the paths it gives, the problems
// it reports (in order) and what else each case pins down.
TEST(TreeFlatten, TableOfClashesOrphansCyclesAndConflicts) {
  // The two optional lists tell "expect none" from "do not check": an empty vector demands no
  // paths or problems, while nullopt skips the comparison.
  struct Case {
    std::string name;
    std::function<void(TreeGraph&)> build;
    std::optional<std::vector<std::string>> paths;  // none: not this case's point
    std::optional<std::vector<TreeProblem>> problems;
    // Does nothing by default, so the loop can call it for each case without testing for an empty
    // function.
    std::function<void(const TreeView&)> more = [](const TreeView&) {};
  };
  const std::vector<Case> cases = {
      {"a name clash is numbered by op id",
       [](TreeGraph& g) {
         // Change 2 is applied first and uses the smaller node id, so neither the order of
         // application nor the node order gives the expected numbering. The problem itself lists
         // the nodes by id, 7 before 8.
         g.apply_op(change(2), 0, mk_file(node(7), kRoot, "x"));
         g.apply_op(change(1), 0, mk_file(node(8), kRoot, "x"));
       },
       std::vector<std::string>{"x.vek-conflict-1", "x.vek-conflict-2"},
       std::vector<TreeProblem>{P::name_clash(kRoot, "x", {node(7), node(8)})},
       [](const TreeView& v) {
         // Numbered by ascending op id: change 1's node comes first.
         EXPECT_EQ(v.entries->at("x.vek-conflict-1").node, node(8));
         EXPECT_EQ(v.entries->at("x.vek-conflict-2").node, node(7));
       }},
      {"concurrent moves give a multiple placement",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         // Both moves replace op 1 and neither knows of the other, so both stay alive. The names
         // differ, so each is alone in its group and gets number 1, even though nothing else is
         // called "a" or "b".
         g.apply_op(change(2), 0, TreeOp::move(node(1), op(1), kRoot, "a"));
         g.apply_op(change(3), 0, TreeOp::move(node(1), op(1), kRoot, "b"));
       },
       std::vector<std::string>{"a.vek-conflict-1", "b.vek-conflict-1"},
       std::vector<TreeProblem>{P::multi_placement(node(1), {op(2), op(3)})}},
      {"the same place twice is one entry",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         // Two living placements agree on parent and name, so there is nothing to resolve: no
         // suffix, no problem, and the entry carries the greater op id, 3.
         g.apply_op(change(2), 0, TreeOp::move(node(1), op(1), kRoot, "g"));
         g.apply_op(change(3), 0, TreeOp::move(node(1), op(1), kRoot, "g"));
       },
       std::vector<std::string>{"g"},
       std::vector<TreeProblem>{},
       [](const TreeView& v) { EXPECT_EQ(v.entries->at("g").placement, op(3)); }},
      {"orphans under a deleted directory and under a file",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
         g.apply_op(change(1), 1, mk_file(node(2), kRoot, "file"));
         // This placement stays alive when change 3 removes the directory, because a removal only
         // ends the placement it names. That leaves node 3 with a parent that has no place, which
         // is reported instead of silently losing the file.
         g.apply_op(change(2), 0, mk_file(node(3), node(1), "in-dir"));
         g.apply_op(change(2), 1, mk_file(node(4), node(2), "in-file"));
         g.apply_op(change(3), 0, TreeOp::remove(node(1), op(1, 0)));
       },
       std::vector<std::string>{"file"},
       std::vector<TreeProblem>{P::orphan(node(3), node(1)), P::orphan(node(4), node(2))}},
      {"a node placed under an unknown parent is its orphan",
       [](TreeGraph& g) { g.apply_op(change(1), 0, mk_file(node(1), node(99), "f")); },
       std::nullopt,
       std::vector<TreeProblem>{P::orphan(node(1), node(99))}},
      {"directories under each other are cycles, with what lies below them",
       [](TreeGraph& g) {
         // Node 1 lies in node 2 and node 2 in node 1, so neither is reachable from the root. The
         // file below has a sound placement of its own but is reported as a cycle too.
         g.apply_op(change(1), 0, mk_dir(node(1), node(2), "a"));
         g.apply_op(change(1), 1, mk_dir(node(2), node(1), "b"));
         g.apply_op(change(1), 2, mk_file(node(3), node(2), "below"));
       },
       std::vector<std::string>{},
       std::vector<TreeProblem>{P::cycle(node(1)), P::cycle(node(2)), P::cycle(node(3))}},
      {"a directory under itself and under the root",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
         // The op it claims to replace, 9/0, is not in the graph, so op 1 stays alive and the
         // directory has two placements. The one under the root still gives an entry, suffixed;
         // the one inside itself gives the cycle.
         g.apply_op(change(2), 0, TreeOp::move(node(1), OpId{change(9), 0}, node(1), "self"));
       },
       std::vector<std::string>{"d.vek-conflict-1"},
       std::vector<TreeProblem>{P::multi_placement(node(1), {op(1), op(2)}), P::cycle(node(1))}},
      {"a mode conflict keeps the greatest op's mode",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         // Ops 2 and 3 both replace the mode set by op 1, so both are alive. Op 3 has the greater
         // id and its plain mode wins over the exec bit of op 2.
         g.apply_op(change(2), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
         g.apply_op(change(3), 0, TreeOp::set_mode(node(1), op(1), Mode{false, false}));
       },
       std::nullopt,
       std::vector<TreeProblem>{P::mode_conflict(node(1), {Mode{false, false}, Mode{true, false}})},
       [](const TreeView& v) {
         EXPECT_EQ(v.entries->at("f").mode_op, op(3));
         EXPECT_FALSE(v.entries->at("f").mode.exec);
       }},
      {"an own name equal to a suffixed name replaces that clashing entry",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "a"));
         g.apply_op(change(2), 0, mk_file(node(2), kRoot, "a"));
         // Nodes 1 and 2 become "a.vek-conflict-1" and "a.vek-conflict-2", and then this file's
         // real name is the first of those. The path goes to node 3, so node 1 has no entry.
         g.apply_op(change(3), 0, mk_file(node(3), kRoot, "a.vek-conflict-1"));
       },
       std::vector<std::string>{"a.vek-conflict-1", "a.vek-conflict-2"},
       std::nullopt,
       [](const TreeView& v) { EXPECT_EQ(v.entries->at("a.vek-conflict-1").node, node(3)); }},
      // In directory d, the group "x" holds d itself (a cycle) and two files; the files keep
      // their numbers 2 and 3.
      {"a clashing group keeps its numbers past a cycle",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
         // Within "x" the op ids are 2, 3 and 4, so the directory itself takes number 1, which
         // shows up nowhere. Its two placements are also why its own path ends in a suffix.
         g.apply_op(change(2), 0, TreeOp::move(node(1), OpId{change(9), 0}, node(1), "x"));
         g.apply_op(change(3), 0, mk_file(node(3), node(1), "x"));
         g.apply_op(change(4), 0, mk_file(node(4), node(1), "x"));
       },
       std::vector<std::string>{"d.vek-conflict-1", "d.vek-conflict-1/x.vek-conflict-2",
                                "d.vek-conflict-1/x.vek-conflict-3"},
       std::nullopt},
      {"deleted placements leave no trace",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         g.apply_op(change(2), 0, TreeOp::remove(node(1), op(1)));
       },
       std::vector<std::string>{},
       std::vector<TreeProblem>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new graph for each case, so ops from one cannot leak into the next.
    TreeGraph g;
    c.build(g);
    auto v = tree::flatten(g);
    if (c.paths) {
      EXPECT_EQ(paths(v), *c.paths);
    }
    if (c.problems) {
      EXPECT_EQ(v.problems.size(), c.problems->size());
      // Stops at the shorter list: a wrong count is already reported above, and the entries both
      // lists have can still be compared.
      for (std::size_t i = 0; i < std::min(v.problems.size(), c.problems->size()); ++i)
        EXPECT_EQ(v.problems[i], (*c.problems)[i]) << i;
    }
    c.more(v);
  }
}

TEST(TreeFlatten, ReservedNamesAreNeverEntries) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_dir(node(1), kRoot, ".git"));
  // Lies below a reserved directory, so it gets no entry, and it adds no problem either: only the
  // directory itself is reported.
  g.apply_op(change(1), 1, mk_file(node(2), node(1), "config"));
  g.apply_op(change(1), 2, mk_dir(node(3), kRoot, "sub"));
  // Upper case does not get round the rule, while ".gitignore" merely starts like a reserved name
  // and is kept.
  g.apply_op(change(1), 3, mk_file(node(4), node(3), ".VEK"));
  g.apply_op(change(1), 4, mk_file(node(5), node(3), ".gitignore"));
  auto v = tree::flatten(g);
  EXPECT_EQ(paths(v), (std::vector<std::string>{"sub", "sub/.gitignore"}));
  ASSERT_EQ(v.problems.size(), 2u);
  EXPECT_EQ(v.problems[0], P::reserved(node(1), kRoot, ".git"));
  EXPECT_EQ(v.problems[1], P::reserved(node(4), node(3), ".VEK"));
  // The view can never add one incrementally either.
  TreeGraph h;
  // Asking for the view first makes the graph hold one. The next op must then discard it instead
  // of patching it, which view_built shows, and the rebuilt view has no entry.
  EXPECT_TRUE(h.view().problems.empty());
  h.apply_op(change(1), 0, mk_file(node(1), kRoot, ".vek"));
  EXPECT_FALSE(h.view_built());
  EXPECT_TRUE(h.view().entries->empty());
}

// Node 1 appears at "a" and at "b"; the lookup holds one path for each node and keeps the later in
// path order.
TEST(TreeFlatten, EntriesByNodeTakesLastPath) {
  TreeEntries entries;
  entries.emplace("a", TreeEntry{node(1), NodeKind::File, {}, {}, op(1)});
  entries.emplace("b", TreeEntry{node(1), NodeKind::File, {}, {}, op(2)});
  entries.emplace("c", TreeEntry{node(2), NodeKind::File, {}, {}, op(3)});
  auto by = tree::entries_by_node(entries);
  EXPECT_EQ(by.size(), 2u);
  EXPECT_EQ(by.at(node(1))->first, "b");
}

TEST(TreeFlatten, JoinAndNameOrder) {
  // An empty directory path means the root, so no slash is put in front.
  EXPECT_EQ(tree::join("", "a"), "a");
  EXPECT_EQ(tree::join("a/b", "c"), "a/b/c");
  // Names sort bytewise: a shorter prefix first, and high bytes after ASCII.
  TreeGraph g;
  // The first byte, 0xc3, must compare as unsigned. Taken as a negative char it would sort before
  // "a".
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "\xc3\xa9"));
  g.apply_op(change(1), 1, mk_file(node(2), kRoot, "ab"));
  g.apply_op(change(1), 2, mk_file(node(3), kRoot, "a"));
  EXPECT_EQ(paths(tree::flatten(g)), (std::vector<std::string>{"a", "ab", "\xc3\xa9"}));
}

TEST(TreeFlatten, DeepTreesAndLongChainsDoNotRecurse) {
  // The fixed last byte keeps id(0) from being the all-zero root id. The number is copied in
  // memory order, so ids need not sort by i.
  auto id = [](std::uint32_t i) {
    NodeId n;
    std::memcpy(n.bytes.data(), &i, 4);
    n.bytes[15] = 1;
    return n;
  };
  // A deep tree reached from the root.
  constexpr std::uint32_t depth = 3000;
  TreeGraph g;
  NodeId parent{};
  // Each directory lies in the one before. The path at level k has 2k - 1 characters, so 3000
  // levels hold 9,000,000 in all; the chain further down yields no paths and can be much longer.
  for (std::uint32_t i = 0; i < depth; ++i) {
    g.apply_op(change(1), i, mk_dir(id(i), parent, "d"));
    parent = id(i);
  }
  EXPECT_EQ(g.view().entries->size(), depth);
  EXPECT_TRUE(g.view().problems.empty());

  // A long chain hanging from a directory that does not exist: every node is an orphan of it.
  constexpr std::uint32_t chain = 200000;
  TreeGraph h;
  // Ends in a different byte from the chain's ids, so no link of the chain can turn out to be this
  // parent.
  const NodeId missing = node(200);
  parent = missing;
  for (std::uint32_t i = 0; i < chain; ++i) {
    h.apply_op(change(1), i, mk_dir(id(i), parent, "d"));
    parent = id(i);
  }
  const auto& v = h.view();
  EXPECT_TRUE(v.entries->empty());
  ASSERT_EQ(v.problems.size(), chain);
  // Each problem names the absent directory at the top, not the node's direct parent. ASSERT stops
  // at the first mismatch instead of printing up to 200000.
  for (const auto& p : v.problems) ASSERT_EQ(p, P::orphan(p.node, missing));

  // Closing the chain into a loop turns every orphan into a cycle.
  h.apply_op(change(2), 0, TreeOp::move(id(0), op(1, 0), id(chain - 1), "d"));
  const auto& w = h.view();
  ASSERT_EQ(w.problems.size(), chain);
  for (const auto& p : w.problems) ASSERT_EQ(p.kind, P::Kind::Cycle);
}

}  // namespace
}  // namespace vek
