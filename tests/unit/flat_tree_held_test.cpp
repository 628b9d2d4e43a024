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
    // Queries decode the tables from the section: the same answers.
    for (std::uint32_t i = 0; i < 7 + files; i += 3) {
      const NodeId n = node_of(i);
      EXPECT_EQ(held.tree.kind_of(n), tables.tree.kind_of(n));
      EXPECT_EQ(held.tree.introducer(n), tables.tree.introducer(n));
      EXPECT_EQ(held.tree.mode_of(n), tables.tree.mode_of(n));
      EXPECT_EQ(held.tree.placements_of(n).size(), tables.tree.placements_of(n).size());
    }
    EXPECT_EQ(held.tree.tables().placements, tables.tree.tables().placements);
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

}  // namespace
}  // namespace vek
