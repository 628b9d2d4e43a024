// A change rendered as text and as per-file diff records, against the state it applies to.
#include <gtest/gtest.h>

#include "core/ops/snapshot/diff_records.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/render_change.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

// a.txt (node 1) "one\ntwo\nthree\n", d/f (nodes 4, 5) "last\nno newline", b.bin (node 6) opaque.
State base_state() {
  // One change, change(1), makes the whole tree, yet atoms count from 0 within each file: atom 1
  // is "two" in node 1 and "no newline" in node 5. A test therefore names a line by node and atom
  // together.
  State s = State::new_full();
  s.apply_change(change(1), mk_change({},
                                      {mk_file(node(1), kRoot, "a.txt"), mk_dir(node(4), kRoot, "d"),
                                       mk_file(node(5), node(4), "f"), mk_file(node(6), kRoot, "b.bin", Mode{false, true}),
                                       mk_dir(node(7), kRoot, "d2")},
                                      {insert_at_start(node(1), "one\ntwo\nthree\n"),
                                       insert_at_start(node(5), "last\nno newline"),
                                       Edit::replace(node(6), std::nullopt, change(0x11))}));
  return s;
}

// The entries passed are those of the state before the change, so a moved or removed node still
// has its old path there, while a node the change creates has to be found through the change's own
// ops.
std::string render(const Change& c, const State& s) { return snapshot::file_changes(c, s, *s.tree_entries().second); }

std::vector<snapshot::FileDiff> records(const Change& c, const State& s) {
  return snapshot::render_diff(c, s, *s.tree_entries().second);
}

TEST(SnapshotRender, NewDirectoryAndFileUnderIt) {
  State s = State::new_full();
  // The state is empty, so the path dir/a.txt can come from nothing but these two creates: node 11
  // names node 10 as its parent, and node 10 names the root.
  Change c = mk_change({}, {mk_dir(node(10), kRoot, "dir"), mk_file(node(11), node(10), "a.txt", Mode{true, false})},
                       {insert_at_start(node(11), "x\ny")});
  // Tree ops come first and line edits after them. The text ends "+y" with a newline although the
  // file has none; the record below keeps the bare "y".
  EXPECT_EQ(render(c, s), "A dir (Dir)\nA dir/a.txt (File, exec)\n--- dir/a.txt\n+x\n+y\n");
  auto r = records(c, s);
  ASSERT_EQ(r.size(), 1u);  // a directory has no record of its own
  EXPECT_EQ(r[0].path, "dir/a.txt");
  EXPECT_EQ(r[0].kind, "added");
  ASSERT_EQ(r[0].hunks.size(), 1u);
  // Nothing of the base stands before the insert, hence 0.
  EXPECT_EQ(r[0].hunks[0].base_line, 0u);
  EXPECT_EQ(r[0].hunks[0].added, (std::vector<std::string>{"x\n", "y"}));
}

TEST(SnapshotRender, ModifiedLinesWithNumbers) {
  State s = base_state();
  // These are the two lines around "two"; both inserts are placed by them.
  const Vertex one = Vertex::at(change(1), 0), three = Vertex::at(change(1), 2);
  // The range {1, 2} is half open and takes atom 1 alone, "two". The second insert follows atom 0
  // of the empty hash, which stands for the change being made, so "more" goes after this change's
  // own "TWO".
  Change c = mk_change({change(1)}, {},
                       {Edit::remove(node(1), {AtomRange{change(1), 1, 2}}),
                        Edit::insert(node(1), one, three, text("TWO\n")),
                        Edit::insert(node(1), Vertex::at(Hash{}, 0), three, text("more\n"))});
  EXPECT_EQ(render(c, s), "M a.txt\n--- a.txt\n-two\n+TWO\n+more\n");
  auto r = records(c, s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "modified");
  ASSERT_EQ(r[0].hunks.size(), 3u);
  EXPECT_EQ(r[0].hunks[0].base_line, 1u);
  EXPECT_EQ(r[0].hunks[0].removed, (std::vector<snapshot::RemovedLine>{{2, "two\n"}}));
  EXPECT_EQ(r[0].hunks[1].base_line, 1u);  // after line 1
  EXPECT_EQ(r[0].hunks[2].base_line, 1u);  // after a line of its own: the last hunk's
}

TEST(SnapshotRender, MissingLinesAndLastLineWithoutNewline) {
  State s = base_state();
  // Node 99 has no entry in the state and change 3 was never applied to it, so neither path nor
  // text can be found. The last edit inserts no lines at all.
  Change c = mk_change({}, {},
                       {Edit::remove(node(5), {AtomRange{change(1), 1, 2}}),
                        Edit::remove(node(99), {AtomRange{change(3), 0, 1}}),
                        Edit::insert(node(5), Vertex::start(), Vertex::end(), text(""))});
  // Unknown things get placeholders instead of failing the rendering; 99 is hex 63, hence
  // 63000000. Each file has one M line, but the "---" heading for d/f returns after the other
  // file's edit, even with no line to show under it.
  EXPECT_EQ(render(c, s), "M d/f\nM <node 63000000>\n--- d/f\n-no newline\n--- <node 63000000>\n-<unknown>\n--- d/f\n");
  auto r = records(c, s);
  // Records are gathered by file, so three edits on two nodes give two.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].path, "<node 63000000>");
  EXPECT_EQ(r[1].hunks[0].removed, (std::vector<snapshot::RemovedLine>{{0, ""}}));
  EXPECT_EQ(r[1].hunks[0].base_line, 0u);
}

TEST(SnapshotRender, TreeOpsMovesAndModes) {
  State s = base_state();
  auto entries = s.tree_entries().second;
  // Moves, removals and mode changes take the id of the op that set the present placement or mode,
  // so these must be read from the base state.
  const OpId f_place = entries->at("d/f").placement, a_place = entries->at("a.txt").placement;
  const OpId a_mode = *entries->at("a.txt").mode_op;
  Change c = mk_change({}, {TreeOp::move(node(5), f_place, kRoot, "g"), TreeOp::move(node(1), a_place, node(7), "a2"),
                            TreeOp::set_mode(node(1), a_mode, Mode{true, false}),
                            TreeOp::remove(node(6), entries->at("b.bin").placement)});
  // The mode line still says a.txt although the move comes before it: the text uses the base path,
  // the record below the new one.
  EXPECT_EQ(render(c, s), "R d/f -> g\nR a.txt -> d2/a2\nM a.txt mode: exec=true opaque=false\nD b.bin\n");
  auto r = records(c, s);
  // Four ops on three nodes: the move and the mode change of node 1 share a record.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].path, "g");
  EXPECT_EQ(r[0].from, "d/f");
  EXPECT_EQ(r[0].kind, "renamed");
  EXPECT_EQ(r[1].path, "d2/a2");
  EXPECT_EQ(r[1].kind, "renamed");  // the first op fixes the kind
  EXPECT_EQ(r[2].kind, "removed");
}

TEST(SnapshotRender, OpaqueContentReplaced) {
  State s = base_state();
  Change c = mk_change({}, {}, {Edit::replace(node(6), change(0x11), change(0x22))});
  EXPECT_EQ(render(c, s), "M b.bin\n--- b.bin\n  opaque content " + change(0x11).to_hex_prefix(12) + " -> " +
                              change(0x22).to_hex_prefix(12) + "\n");
  auto r = records(c, s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kind, "replaced");
  // Opaque content has no lines to compare, so the record says "replaced" and holds no hunks.
  EXPECT_TRUE(r[0].hunks.empty());

  Change added = mk_change({}, {mk_file(node(30), kRoot, "new.bin", Mode{false, true})},
                           {Edit::replace(node(30), std::nullopt, change(0x22))});
  EXPECT_EQ(render(added, s), "A new.bin (File, opaque)\n--- new.bin\n  opaque content none -> " +
                                  change(0x22).to_hex_prefix(12) + "\n");
  // The create precedes the replace, so the file counts as added, not replaced.
  EXPECT_EQ(records(added, s)[0].kind, "added");
}

TEST(SnapshotRender, NodePaths) {
  State s = base_state();
  auto entries = s.tree_entries().second;
  auto by_node = tree::entries_by_node(*entries);
  // The parents mix both sources: x lies in e, which is created here, and e lies in d, which the
  // state already has. Node 22 names parent 88, which neither source knows.
  std::vector<TreeOp> ops{mk_dir(node(20), node(4), "e"), mk_file(node(21), node(20), "x"),
                          mk_file(node(22), node(88), "lost"), mk_file(node(23), kRoot, "top")};
  auto created = snapshot::created_node_map(ops);
  EXPECT_EQ(snapshot::node_path(node(21), by_node, created), "d/e/x");
  EXPECT_EQ(snapshot::node_path(node(23), by_node, created), "top");
  EXPECT_EQ(snapshot::node_path(node(22), by_node, created), std::nullopt);
  EXPECT_EQ(snapshot::node_path(node(1), by_node, created), "a.txt");
  auto by_path = snapshot::created_nodes_by_path(ops, *entries);
  // Four creates give three paths: "lost" has no path to be listed under.
  EXPECT_EQ(by_path.size(), 3u);
  EXPECT_EQ(by_path.at("d/e").first, node(20));
  EXPECT_EQ(by_path.at("d/e").second, NodeKind::Dir);

  // Creates that name each other as parents never end a climb.
  std::vector<TreeOp> loop{mk_dir(node(40), node(41), "a"), mk_dir(node(41), node(40), "b")};
  EXPECT_EQ(snapshot::node_path(node(40), by_node, snapshot::created_node_map(loop)), std::nullopt);
}

}  // namespace
}  // namespace vek
