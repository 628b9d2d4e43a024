// A tree grown by a large change, held as the section a state index stores (its tables let go
// of, its view kept): the state writes the same index, answers the same queries, and grows on
// by later ops as the tree held as tables does.
#include <gtest/gtest.h>

#include <string>

#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/state/state.hpp"

namespace vek {
namespace {

NodeId node_of(std::uint32_t i) {
  NodeId n;
  for (int b = 0; b < 4; ++b) n.bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
  n.bytes[15] = 0x71;
  return n;
}

Hash filled(std::uint8_t i) {
  Hash h;
  h.bytes.fill(i);
  return h;
}

// Directories with files under them, some executable, each file with an insert by reference;
// with `hold`, the tree is held as a section once its ops are in, before the file records are
// made (as a commit of a large change does).
State grown(std::uint32_t dirs, std::uint32_t files, bool hold = false) {
  State s = State::new_history_only();
  Change c;
  std::vector<TextRef> refs;
  for (std::uint32_t d = 0; d < dirs; ++d)
    c.tree_ops.push_back(TreeOp::create(node_of(d), NodeKind::Dir, {}, NodeId{}, "dir" + std::to_string(d)));
  for (std::uint32_t i = 0; i < files; ++i) {
    const NodeId n = node_of(dirs + i);
    Mode mode{};
    mode.exec = i % 5 == 0;
    c.tree_ops.push_back(TreeOp::create(n, NodeKind::File, mode, node_of(i % dirs), "file" + std::to_string(i)));
    c.edits.push_back(Edit::insert(n, Vertex::start(), Vertex::end(), Lines()));
    refs.push_back(TextRef::blob_ref(TextForm::CborLines, filled(static_cast<std::uint8_t>(i)), 1));
  }
  std::size_t told = 0;
  s.apply_change(filled(1), c, refs, [&](TreeGraph& tree) {
    ++told;
    EXPECT_TRUE(s.deferred->empty());
    EXPECT_EQ(tree.view().entries->size(), std::size_t{dirs + files});
    if (hold) {
      EXPECT_TRUE(flat::hold_as_section(tree));
    }
  });
  EXPECT_EQ(told, 1u);
  return s;
}

Bytes index_of(const State& s) {
  auto b = flat::write_index(s);
  if (!b) ADD_FAILURE() << "no index";
  return b.value_or(Bytes{});
}

// Queries of a held tree decode its tables from the section: the answers a tree with its
// tables gives, for every third of the nodes `grown` or `new_tree_change` made.
void expect_same_answers(const State& held, const State& tables, std::uint32_t files) {
  for (std::uint32_t i = 0; i < 7 + files; i += 3) {
    const NodeId n = node_of(i);
    EXPECT_EQ(held.tree.kind_of(n), tables.tree.kind_of(n));
    EXPECT_EQ(held.tree.introducer(n), tables.tree.introducer(n));
    EXPECT_EQ(held.tree.mode_of(n), tables.tree.mode_of(n));
    EXPECT_EQ(held.tree.placements_of(n).size(), tables.tree.placements_of(n).size());
  }
  EXPECT_EQ(held.tree.tables().placements, tables.tree.tables().placements);
}

TEST(TreeHeldAsSection, WritesAndAnswersAsTheTables) {
  for (const std::uint32_t files : {12u, 5000u}) {
    SCOPED_TRACE(files);
    const State held = grown(7, files, true);
    const State tables = grown(7, files);
    EXPECT_TRUE(tables.tree.tables_decoded());
    EXPECT_FALSE(held.tree.tables_decoded());
    EXPECT_TRUE(held.tree.index_bytes_current());
    EXPECT_TRUE(held.tree.view_built());
    EXPECT_EQ(*held.tree.view().entries, *tables.tree.view().entries);
    const Bytes bytes = index_of(tables);
    EXPECT_EQ(index_of(held), bytes);
    // Held once, it is held already: nothing to do.
    TreeGraph again = held.tree;
    EXPECT_FALSE(flat::hold_as_section(again));
    expect_same_answers(held, tables, files);
  }
}

TEST(TreeHeldAsSection, GrowsOnAsTheTables) {
  State held = grown(5, 5000, true);
  State tables = grown(5, 5000);
  ASSERT_FALSE(held.tree.tables_decoded());
  Change next;
  next.deps = {filled(1)};
  // A rename into another directory, a removal and a mode change.
  next.tree_ops.push_back(TreeOp::move(node_of(5), OpId{filled(1), 5}, node_of(1), "renamed"));
  next.tree_ops.push_back(TreeOp::remove(node_of(9), OpId{filled(1), 9}));
  Mode exec{};
  exec.exec = true;
  next.tree_ops.push_back(TreeOp::set_mode(node_of(11), OpId{filled(1), 11}, exec));
  for (State* s : {&held, &tables}) s->apply_change(filled(2), next);
  EXPECT_EQ(*held.tree.view().entries, *tables.tree.view().entries);
  EXPECT_TRUE(held.tree.view().entries->contains("dir1/renamed"));
  EXPECT_EQ(index_of(held), index_of(tables));
}

// A tree whose flattening has problems (two files of one name) stores no view to hold: it
// stays as it was.
TEST(TreeHeldAsSection, ATreeWithProblemsStaysAsItWas) {
  State s = State::new_history_only();
  Change c;
  c.tree_ops.push_back(TreeOp::create(node_of(1), NodeKind::File, {}, NodeId{}, "same"));
  c.tree_ops.push_back(TreeOp::create(node_of(2), NodeKind::File, {}, NodeId{}, "same"));
  s.apply_change(filled(1), c);
  ASSERT_FALSE(s.tree.view().problems.empty());
  const Bytes before = index_of(s);
  EXPECT_FALSE(flat::hold_as_section(s.tree));
  EXPECT_TRUE(s.tree.tables_decoded());
  EXPECT_EQ(index_of(s), before);
}

// The change `grown` applies: directories under the root, files spread over them.
Change new_tree_change(std::uint32_t dirs, std::uint32_t files) {
  Change c;
  for (std::uint32_t d = 0; d < dirs; ++d)
    c.tree_ops.push_back(TreeOp::create(node_of(d), NodeKind::Dir, {}, NodeId{}, "dir" + std::to_string(d)));
  for (std::uint32_t i = 0; i < files; ++i) {
    Mode mode{};
    mode.exec = i % 5 == 0;
    mode.opaque = i % 7 == 0;
    c.tree_ops.push_back(
        TreeOp::create(node_of(dirs + i), NodeKind::File, mode, node_of(i % dirs), "file" + std::to_string(i)));
  }
  return c;
}

// Applies the change with its tree offered to `hold_new_tree` first; `taken` tells whether it
// took the ops.
State applied_offering(const Change& c, const Hash& id, bool& taken, State s = State::new_history_only()) {
  taken = false;
  s.apply_change(id, c, {}, {}, [&](TreeGraph& tree) {
    taken = flat::hold_new_tree(tree, id, c.tree_ops);
    return taken;
  });
  return s;
}

// A tree started from nothing and made straight from the ops (as a first commit makes it): the
// same index, view and answers as the ops applied one by one and the tree then held, and it
// grows on alike. Offered with its empty view built (as a commit's base has it) or not.
TEST(TreeHeldAsSection, MadeStraightFromTheOpsOfANewTree) {
  for (const std::uint32_t files : {12u, 5000u}) {
    for (const bool view_first : {true, false}) {
      SCOPED_TRACE(std::to_string(files) + (view_first ? " view built" : " view not built"));
      const Change c = new_tree_change(7, files);
      State start = State::new_history_only();
      if (view_first) {
        ASSERT_TRUE(start.tree.view().entries->empty());
      }
      bool taken = false;
      State direct = applied_offering(c, filled(1), taken, std::move(start));
      EXPECT_TRUE(taken);
      State held = State::new_history_only();
      held.apply_change(filled(1), c, {}, [](TreeGraph& tree) { EXPECT_TRUE(flat::hold_as_section(tree)); });
      State tables = State::new_history_only();
      tables.apply_change(filled(1), c);
      EXPECT_FALSE(direct.tree.tables_decoded());
      EXPECT_TRUE(direct.tree.index_bytes_current());
      // The view waits in the section: written out as it lies, decoded when asked for.
      EXPECT_FALSE(direct.tree.view_built());
      EXPECT_EQ(index_of(direct), index_of(tables));
      EXPECT_FALSE(direct.tree.view_built());
      EXPECT_EQ(*direct.tree.view().entries, *tables.tree.view().entries);
      EXPECT_EQ(direct.tree.view().directories, tables.tree.view().directories);
      EXPECT_TRUE(direct.tree.view().problems.empty());
      EXPECT_EQ(index_of(direct), index_of(held));
      EXPECT_EQ(index_of(direct), index_of(tables));
      expect_same_answers(direct, tables, files);
      EXPECT_EQ(direct.tree.tables().modes, tables.tree.tables().modes);
      EXPECT_EQ(direct.tree.tables().nodes, tables.tree.tables().nodes);

      Change next;
      next.deps = {filled(1)};
      next.tree_ops.push_back(TreeOp::move(node_of(8), OpId{filled(1), 8}, node_of(2), "moved"));
      next.tree_ops.push_back(TreeOp::remove(node_of(10), OpId{filled(1), 10}));
      next.tree_ops.push_back(TreeOp::create(node_of(90000), NodeKind::File, {}, node_of(3), "late"));
      for (State* s : {&direct, &tables}) s->apply_change(filled(2), next);
      EXPECT_EQ(*direct.tree.view().entries, *tables.tree.view().entries);
      EXPECT_TRUE(direct.tree.view().entries->contains("dir2/moved"));
      EXPECT_EQ(index_of(direct), index_of(tables));
    }
  }
}

// Ops that would not each add their entry as they come, or a tree that holds ops already, are
// left to be applied one by one: the state is then the one the plain apply gives.
TEST(TreeHeldAsSection, OpsNotMadeStraightAreAppliedOneByOne) {
  const NodeId dir = node_of(1);
  const NodeId a = node_of(2);
  const NodeId b = node_of(3);
  struct Case {
    std::string name;
    std::vector<TreeOp> ops;
    bool tree_holds_ops = false;
  };
  const std::vector<Case> cases{
      {"a node created twice",
       {TreeOp::create(a, NodeKind::File, {}, NodeId{}, "x"), TreeOp::create(a, NodeKind::File, {}, NodeId{}, "y")}},
      {"a file before its directory",
       {TreeOp::create(a, NodeKind::File, {}, dir, "x"), TreeOp::create(dir, NodeKind::Dir, {}, NodeId{}, "d")}},
      {"a file under a file",
       {TreeOp::create(a, NodeKind::File, {}, NodeId{}, "x"), TreeOp::create(b, NodeKind::File, {}, a, "y")}},
      {"a reserved name", {TreeOp::create(dir, NodeKind::Dir, {}, NodeId{}, ".vek")}},
      {"two nodes at one path",
       {TreeOp::create(a, NodeKind::File, {}, NodeId{}, "x"), TreeOp::create(b, NodeKind::File, {}, NodeId{}, "x")}},
      {"the root created", {TreeOp::create(NodeId{}, NodeKind::Dir, {}, NodeId{}, "r")}},
      {"an op other than a create",
       {TreeOp::create(a, NodeKind::File, {}, NodeId{}, "x"), TreeOp::remove(a, OpId{filled(1), 0})}},
      {"a tree that holds ops already", {TreeOp::create(b, NodeKind::File, {}, NodeId{}, "y")}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Change c;
    c.tree_ops = k.ops;
    State offered = State::new_history_only();
    State plain = State::new_history_only();
    if (k.tree_holds_ops) {
      Change before;
      before.tree_ops.push_back(TreeOp::create(a, NodeKind::File, {}, NodeId{}, "x"));
      for (State* s : {&offered, &plain}) s->apply_change(filled(7), before);
      c.deps = {filled(7)};
    }
    (void)offered.tree.view();
    bool taken = true;
    offered = applied_offering(c, filled(1), taken, std::move(offered));
    EXPECT_FALSE(taken);
    plain.apply_change(filled(1), c);
    EXPECT_TRUE(offered.tree.tables_decoded());
    EXPECT_EQ(*offered.tree.view().entries, *plain.tree.view().entries);
    EXPECT_EQ(offered.tree.view().problems, plain.tree.view().problems);
    EXPECT_EQ(index_of(offered), index_of(plain));
  }
}

}  // namespace
}  // namespace vek
