/*
 * Applies tree operations to a TreeGraph and checks both its tables and its cached view. The graph
 * keeps the view through an operation by patching it in place, or drops it so that the next view()
 * call rebuilds it from the tables. Most tests therefore call view() first, apply one operation,
 * read view_built() and only then look at the view again. Random sequences compare the kept view
 * with tree::flatten and one order of application with another. The last tests cover lookups and
 * graphs that start from index bytes, whose introducers can be read without decoding the tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "core/cbor/cbor.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
// A default NodeId is the root, the parent given to top-level entries. It has a kind but no
// placement and no introducer.
const NodeId kRoot{};

// The entries sit behind a shared pointer, so they are dereferenced to compare contents; two
// separately built views never share a handle.
void expect_same_view(const TreeView& a, const TreeView& b, const std::string& where) {
  EXPECT_EQ(*a.entries, *b.entries) << where;
  EXPECT_EQ(a.problems, b.problems) << where;
  EXPECT_EQ(a.directories, b.directories) << where;
}

// The first create is patched into the built view. The repeat leaves the encoded tables byte for
// byte the same, yet drops the view, so callers must not read a dropped view as a sign that the
// tables changed.
TEST(TreeApply, CreateTwiceChangesNothingAndDropsView) {
  TreeGraph g;
  (void)g.view();
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  EXPECT_TRUE(g.view_built());
  Bytes once = encode_graph(g);
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  EXPECT_EQ(encode_graph(g), once);
  EXPECT_FALSE(g.view_built());
  EXPECT_EQ(g.view().entries->size(), 1u);
}

// Operations are keyed by change and index, so one change can create a directory at index 0 and a
// file inside it at index 1. Only the file's create doubles as a mode operation.
TEST(TreeApply, CreateOfDirHasNoModeOp) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
  g.apply_op(change(1), 1, mk_file(node(2), node(1), "f", Mode{true, false}));
  EXPECT_FALSE(g.mode_op(op(1, 0)));
  ASSERT_TRUE(g.mode_op(op(1, 1)));
  EXPECT_TRUE(g.mode_op(op(1, 1))->second.exec);
  EXPECT_EQ(g.placement(op(1, 1))->second->name, "f");
  EXPECT_EQ(g.introducer(node(2)), change(1));
  EXPECT_EQ(g.kind_of(node(1)), NodeKind::Dir);
}

TEST(TreeApply, DeleteOfUnknownOpDropsViewButChangesNoAliveSet) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  (void)g.view();
  // Names a placement that was never applied. The deletion is still recorded, because operations
  // may arrive in any order and the named one could come later.
  g.apply_op(change(2), 0, TreeOp::remove(node(5), op(7, 3)));
  EXPECT_EQ(g.tables().deleted_placements.at(op(7, 3)), DeleterSet{change(2)});
  EXPECT_EQ(g.placements_of(node(1)).size(), 1u);
  EXPECT_FALSE(g.view_built());
}

TEST(TreeApply, DeleteOfDeletedPlacementKeepsView) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  g.apply_op(change(2), 0, TreeOp::remove(node(1), op(1)));
  (void)g.view();
  // A second deleter joins the set, but the placement was dead already, so no path changes and the
  // view can stay.
  g.apply_op(change(3), 0, TreeOp::remove(node(1), op(1)));
  EXPECT_TRUE(g.view_built());
  EXPECT_EQ(g.tables().deleted_placements.at(op(1)), (DeleterSet{change(2), change(3)}));
  EXPECT_FALSE(g.placement_alive(op(1)));
}

TEST(TreeApply, DeletingNonEmptyDirectoryDropsView) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
  g.apply_op(change(1), 1, mk_file(node(2), node(1), "f"));
  (void)g.view();
  // The file's placement under node(1) is still alive when its directory goes, which is more than
  // an in-place patch handles.
  g.apply_op(change(2), 0, TreeOp::remove(node(1), op(1, 0)));
  EXPECT_FALSE(g.view_built());
  // Deleting the file first, then the directory, keeps the view up to date in place.
  TreeGraph h;
  h.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
  h.apply_op(change(1), 1, mk_file(node(2), node(1), "f"));
  (void)h.view();
  h.apply_op(change(2), 0, TreeOp::remove(node(2), op(1, 1)));
  h.apply_op(change(2), 1, TreeOp::remove(node(1), op(1, 0)));
  EXPECT_TRUE(h.view_built());
  EXPECT_TRUE(h.view().entries->empty());
  // With node(1) removed, the root is the one directory left.
  EXPECT_EQ(h.view().directories.size(), 1u);
}

TEST(TreeApply, MovesArePatchedInPlaceWhereSimpleElseDropTheView) {
  // Each case: a tree with its view built, then one move. Patched or dropped, the view is
  // what flattening the new tables gives.
  struct Case {
    std::string name;
    std::function<void(TreeGraph&)> build;
    // Applied as index 0 of change 2, so the new placement is op(2) in each case.
    TreeOp move;
    bool kept;
    // Empty where the move leaves no single path to check; the comparison with tree::flatten still
    // runs.
    std::string at;  // the moved node's path afterwards
  };
  const std::vector<Case> cases = {
      {"rename of a file", [](TreeGraph& g) { g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f")); },
       TreeOp::move(node(1), op(1), kRoot, "g"), true, "g"},
      {"file into a directory",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
         g.apply_op(change(1), 1, mk_file(node(2), kRoot, "f", Mode{true, false}));
       },
       TreeOp::move(node(2), op(1, 1), node(1), "f"), true, "d/f"},
      {"empty directory renamed", [](TreeGraph& g) { g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d")); },
       TreeOp::move(node(1), op(1), kRoot, "e"), true, "e"},
      {"same place again", [](TreeGraph& g) { g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f")); },
       TreeOp::move(node(1), op(1), kRoot, "f"), true, "f"},
      {"dead placement brought back",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         // The remove comes from change 3 and the move from change 2, but no order between them
         // matters: the remove names op(1) alone, so the new placement op(2) is alive.
         g.apply_op(change(3), 0, TreeOp::remove(node(1), op(1)));
       },
       TreeOp::move(node(1), op(1), kRoot, "back"), true, "back"},
      {"directory with files under it",
       [](TreeGraph& g) {
         // Renaming d to e also changes the path of the file below it from d/f to e/f, so the view
         // is dropped instead of patched.
         g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "d"));
         g.apply_op(change(1), 1, mk_file(node(2), node(1), "f"));
       },
       TreeOp::move(node(1), op(1, 0), kRoot, "e"), false, "e"},
      {"onto a path held by another file",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         g.apply_op(change(1), 1, mk_file(node(2), kRoot, "g"));
       },
       TreeOp::move(node(1), op(1, 0), kRoot, "g"), false, ""},
      {"placement of another node",
       [](TreeGraph& g) {
         g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
         g.apply_op(change(1), 1, mk_file(node(2), kRoot, "g"));
       },
       TreeOp::move(node(2), op(1, 0), kRoot, "h"), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeGraph g;
    c.build(g);
    (void)g.view();
    g.apply_op(change(2), 0, c.move);
    // Must be read before the next view() call, which rebuilds a dropped view and would make this
    // true in every case.
    EXPECT_EQ(g.view_built(), c.kept);
    expect_same_view(g.view(), tree::flatten(g), c.name);
    if (!c.at.empty()) {
      // Asserted, not just expected, because at() below throws when the path is missing.
      ASSERT_EQ(g.view().entries->count(c.at), 1u);
      EXPECT_EQ(g.view().entries->at(c.at).placement, op(2));
    }
  }
}

// Each set_mode names the mode operation it replaces. Changes 2 and 3 both name op(1), so neither
// replaces the other: op(2) with exec set and op(3) without it are both alive, and their modes
// differ.
TEST(TreeApply, SetModeSteps) {
  // A node with one placement: the mode is patched in place.
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  (void)g.view();
  g.apply_op(change(2), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
  EXPECT_TRUE(g.view_built());
  EXPECT_TRUE(g.view().entries->at("f").mode.exec);
  EXPECT_EQ(g.view().entries->at("f").mode_op, op(2));
  // A second, concurrent mode change conflicts: the view is rebuilt and reports it.
  g.apply_op(change(3), 0, TreeOp::set_mode(node(1), op(1), Mode{false, true}));
  EXPECT_FALSE(g.view_built());
  ASSERT_EQ(g.view().problems.size(), 1u);
  EXPECT_EQ(g.view().problems[0].kind, TreeProblem::Kind::Mode);

  // No alive placement: nothing to patch, the view stays.
  TreeGraph h;
  h.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  h.apply_op(change(2), 0, TreeOp::remove(node(1), op(1)));
  (void)h.view();
  h.apply_op(change(3), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
  EXPECT_TRUE(h.view_built());
}

TEST(TreeApply, SetModeOnMultiPlacedNodeDropsView) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  // Names a placement that was never applied, so op(1) is not replaced and node(1) sits at both
  // "f" and "g".
  g.apply_op(change(2), 0, TreeOp::move(node(1), OpId{change(9), 0}, kRoot, "g"));
  (void)g.view();
  g.apply_op(change(3), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
  EXPECT_FALSE(g.view_built());
}

// A caller may hold the entries pointer across later operations. Patching must not write into a
// map someone else still holds: the old handle keeps 1 entry while the graph's own view grows to
// 2. The same holds between a graph and its copy, where an entry added to one must not show up in
// the other.
TEST(TreeApply, EarlierEntryHandlesNeverChange) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  std::shared_ptr<const TreeEntries> before = g.view().entries;
  g.apply_op(change(1), 1, mk_file(node(2), kRoot, "g"));
  EXPECT_TRUE(g.view_built());
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(g.view().entries->size(), 2u);
  // A copy of the graph carries its view and is independent of the original.
  TreeGraph copy = g;
  EXPECT_TRUE(copy.view_built());
  g.apply_op(change(1), 2, mk_file(node(3), kRoot, "h"));
  EXPECT_EQ(copy.view().entries->size(), 2u);
  EXPECT_EQ(g.view().entries->size(), 3u);
}

// Random op sequences: after every op, the view kept (patched or rebuilt) equals one built
// afresh from the tables; and the tables do not depend on the order of application.
struct RandomOps {
  std::mt19937 rng;
  std::vector<OpId> placements, modes;
  std::uint8_t next_fresh = 1;
  explicit RandomOps(unsigned seed) : rng(seed) {}
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap around to the largest value.
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); }
  NodeId any_node() { return pick(8) == 0 ? kRoot : node(static_cast<std::uint8_t>(1 + pick(6))); }
  std::string any_name() {
    static const char* names[] = {"a", "b", "c", ".git", "a.vek-conflict-1"};
    return names[pick(5)];
  }
  // About one time in six, or when nothing is recorded yet, returns an operation of change 200.
  // The tests below number their changes up to 30 at most, so that operation is never applied and
  // the unknown-reference paths get exercised too.
  OpId any_of(const std::vector<OpId>& ops) {
    if (ops.empty() || pick(6) == 0) return OpId{change(200), pick(3)};
    return ops[pick(static_cast<std::uint32_t>(ops.size()))];
  }
  // Of five equally likely draws, two create and one each removes, moves or sets a mode. The
  // caller must apply the result under the same id, as that id is what gets recorded for later
  // references.
  TreeOp next(const OpId& id) {
    NodeId n = node(static_cast<std::uint8_t>(1 + pick(6)));
    switch (pick(5)) {
      case 0:
      case 1: {
        // Mostly fresh nodes, as in real histories; sometimes a node created again.
        if (next_fresh < 7 && pick(5) != 0) n = node(next_fresh++);
        auto kind = static_cast<NodeKind>(pick(3) == 0 ? 0 : 1);
        placements.push_back(id);
        // A directory's create carries no mode operation, so its id must not be offered to
        // set_mode as one.
        if (kind != NodeKind::Dir) modes.push_back(id);
        return TreeOp::create(n, kind, *Mode::from_bits(pick(2)), any_node(), any_name());
      }
      case 2: return TreeOp::remove(n, any_of(placements));
      // The id is recorded before the draw, so the list is never empty here and the move may even
      // name itself.
      case 3: placements.push_back(id); return TreeOp::move(n, any_of(placements), any_node(), any_name());
      default: modes.push_back(id); return TreeOp::set_mode(n, any_of(modes), *Mode::from_bits(pick(2)));
    }
  }
};

TEST(TreeApply, KeptViewAlwaysEqualsFreshFlattening) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    RandomOps gen(seed);
    TreeGraph g;
    for (std::uint32_t i = 0; i < 40; ++i) {
      // Four operations per change: i = 5 gives change 2, index 1. The 40 operations span changes
      // 1 to 10.
      OpId id{change(static_cast<std::uint8_t>(1 + i / 4)), i % 4};
      g.apply_op(id.change, id.index, gen.next(id));
      // Calling view() after every operation also means the next one meets a built view, so the
      // patching code is tried at each step.
      const TreeView& kept = g.view();
      expect_same_view(kept, tree::flatten(g), "seed " + std::to_string(seed) + " op " + std::to_string(i));
      // Stops at the first difference; later steps would build on the same wrong view and only
      // repeat the report.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(TreeApply, AnyOrderOfApplicationGivesEqualGraphs) {
  for (unsigned seed = 1; seed <= 100; ++seed) {
    RandomOps gen(seed);
    std::vector<std::pair<OpId, TreeOp>> ops;
    for (std::uint32_t i = 0; i < 30; ++i) {
      // Each operation gets a change of its own, so the shuffle below can reorder all of them
      // freely.
      OpId id{change(static_cast<std::uint8_t>(1 + i)), 0};
      ops.emplace_back(id, gen.next(id));
    }
    TreeGraph a, b;
    for (const auto& [id, o] : ops) {
      // This graph patches its view along the way, while b builds its view once at the end. Equal
      // results show that neither the order nor the patching leaves a trace.
      a.apply_op(id.change, id.index, o);
      (void)a.view();
    }
    std::mt19937 shuffle_rng(seed);
    // Shuffled only after generation, since the generator refers to ids it has already handed out.
    // In the new order a remove can come before the create it names.
    std::shuffle(ops.begin(), ops.end(), shuffle_rng);
    for (const auto& [id, o] : ops) b.apply_op(id.change, id.index, o);
    EXPECT_EQ(encode_graph(a), encode_graph(b)) << seed;
    expect_same_view(a.view(), b.view(), "seed " + std::to_string(seed));
  }
}

TEST(TreeLookups, RootAndUnknownOps) {
  TreeGraph g;
  EXPECT_TRUE(g.placements_of(kRoot).empty());
  EXPECT_EQ(g.kind_of(kRoot), NodeKind::Dir);
  EXPECT_FALSE(g.introducer(kRoot));
  EXPECT_FALSE(g.kind_of(node(1)));
  // True for an operation nobody applied: the answer depends only on whether a deletion of it is
  // recorded, as the remove below shows.
  EXPECT_TRUE(g.placement_alive(op(4)));
  g.apply_op(change(5), 0, TreeOp::remove(node(1), op(4)));
  EXPECT_FALSE(g.placement_alive(op(4)));
  EXPECT_EQ(g.mode_of(node(1)).kind, ModeLookup::Kind::None);
}

TEST(TreeLookups, ModeOf) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_file(node(1), kRoot, "f"));
  g.apply_op(change(2), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
  g.apply_op(change(3), 0, TreeOp::set_mode(node(1), op(1), Mode{true, false}));
  // op(2) and op(3) both replaced op(1) and agree on the mode, so there is no conflict, and the
  // greater id is reported. The differing op(4) then makes three alive modes; op(1) no longer
  // counts.
  EXPECT_EQ(g.mode_of(node(1)), (ModeLookup{ModeLookup::Kind::One, op(3), Mode{true, false}}));
  g.apply_op(change(4), 0, TreeOp::set_mode(node(1), op(1), Mode{false, false}));
  EXPECT_EQ(g.mode_of(node(1)).kind, ModeLookup::Kind::Conflicting);
  EXPECT_EQ(g.modes_of(node(1)).size(), 3u);
}

TEST(TreeLookups, PlacementsByNameRemembersGoneDirectories) {
  TreeGraph g;
  g.apply_op(change(1), 0, mk_dir(node(1), kRoot, "src"));
  g.apply_op(change(1), 1, mk_file(node(2), kRoot, "file"));
  g.apply_op(change(2), 0, TreeOp::remove(node(1), op(1, 0)));
  g.apply_op(change(2), 1, TreeOp::remove(node(2), op(1, 1)));
  auto by = g.placements_by_name();
  ASSERT_EQ(by.size(), 1u);  // files are not remembered
  EXPECT_EQ(by.at(PlaceKey{kRoot, "src"}), std::pair(node(1), op(1, 0)));
  // Another gone directory at the same place with a greater op id wins.
  g.apply_op(change(3), 0, mk_dir(node(3), kRoot, "src"));
  g.apply_op(change(4), 0, TreeOp::remove(node(3), op(3)));
  EXPECT_EQ(g.placements_by_name().at(PlaceKey{kRoot, "src"}), std::pair(node(3), op(3)));
  // A directory back in the tree is no longer listed.
  g.apply_op(change(5), 0, TreeOp::move(node(3), op(3), kRoot, "src2"));
  // node(3) is alive again at "src2", so the older gone directory, node(1), answers for "src" once
  // more.
  EXPECT_EQ(g.placements_by_name().at(PlaceKey{kRoot, "src"}), std::pair(node(1), op(1, 0)));
}

// Low byte first, as the index stores its counts: 1000 becomes e8 03 00 00.
Bytes le32(std::uint32_t v) { return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

TEST(TreeLookups, IntroducersFromIndexBytesLeaveTablesUndecoded) {
  auto bytes = std::make_shared<TreeIndexBytes>();
  bytes->tables = Bytes{};  // never decoded in this test
  // The section is a count followed by pairs of a 16-byte node id and a 32-byte change hash.
  append(bytes->introducers, le32(1));
  append(bytes->introducers, node(1).view());
  append(bytes->introducers, change(4).view());
  bytes->introducers.push_back(0xff);  // bytes after the pairs are not examined
  TreeGraph g = TreeGraph::from_index(bytes, std::nullopt);
  EXPECT_EQ(g.introducer(node(1)), change(4));
  EXPECT_FALSE(g.introducer(node(2)));
  EXPECT_FALSE(g.tables_decoded());
  TreeGraph copy = g;
  EXPECT_EQ(copy.index_bytes(), g.index_bytes());
}

// Each node's introducer from the bytes as the whole block read into a map gives it, for blocks
// in the writers' order (searched in place) and in any other (read whole; a later pair wins).
TEST(TreeLookups, IntroducersFromIndexBytesAnswerAsTheWholeBlockRead) {
  std::vector<NodeId> nodes;
  for (int i = 1; i <= 9; ++i) nodes.push_back(node(i));
  // Sorted because the ids made by node(i) need not compare in the order of i, and the "in order"
  // case relies on ascending ids.
  std::sort(nodes.begin(), nodes.end());
  using Pairs = std::vector<std::pair<NodeId, Hash>>;
  struct Case {
    std::string name;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {{nodes[4], change(1)}}},
      {"in order", {{nodes[0], change(1)}, {nodes[2], change(2)}, {nodes[3], change(3)}, {nodes[7], change(4)}}},
      {"out of order", {{nodes[7], change(4)}, {nodes[0], change(1)}, {nodes[3], change(3)}}},
      {"a node twice", {{nodes[1], change(1)}, {nodes[1], change(2)}, {nodes[5], change(3)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = std::make_shared<TreeIndexBytes>();
    append(bytes->introducers, le32(static_cast<std::uint32_t>(c.pairs.size())));
    for (const auto& [n, h] : c.pairs) {
      append(bytes->introducers, n.view());
      append(bytes->introducers, h.view());
    }
    auto whole = tree::read_index_introducers(bytes->introducers);
    ASSERT_TRUE(whole) << whole.error().to_string();
    TreeGraph g = TreeGraph::from_index(bytes, std::nullopt);
    // Asks for all nine nodes, so every case has misses as well as hits; "in order" has gaps
    // between its pairs and a node past the last one.
    for (const NodeId& n : nodes) {
      auto it = whole->find(n);
      EXPECT_EQ(g.introducer(n), it == whole->end() ? std::nullopt : std::optional<Hash>(it->second));
    }
    EXPECT_FALSE(g.tables_decoded());
  }
}

// The count promises two pairs but the bytes hold one. The lookup stops even though node(1) is
// present, while from_index accepts the bytes: the length is checked on first use.
TEST(TreeLookupsDeathTest, TruncatedIntroducerSectionStops) {
  auto bytes = std::make_shared<TreeIndexBytes>();
  append(bytes->introducers, le32(2));
  append(bytes->introducers, node(1).view());
  append(bytes->introducers, change(4).view());
  TreeGraph g = TreeGraph::from_index(bytes, std::nullopt);
  EXPECT_DEATH((void)g.introducer(node(1)), "a state index is checked against its hash when read");
}

TEST(TreeIndexTables, ReadsTheSixTables) {
  Bytes b;
  append(b, le32(1));  // nodes
  append(b, node(1).view());
  b.push_back(0);
  append(b, le32(1));  // introducers
  append(b, node(1).view());
  append(b, change(1).view());
  append(b, le32(1));  // placements
  // A placement is its operation (32-byte change, 4-byte index), node, parent, name length and
  // name.
  append(b, change(1).view());
  append(b, le32(0));
  append(b, node(1).view());
  append(b, NodeId{}.view());
  append(b, le32(1));
  b.push_back('f');
  append(b, le32(1));  // modes
  append(b, change(1).view());
  append(b, le32(0));
  append(b, node(1).view());
  b.push_back(1);
  append(b, le32(0));  // deleted placements
  append(b, le32(0));  // deleted modes
  auto t = tree::read_index_tables(b);
  ASSERT_TRUE(t) << t.error().to_string();
  // Derived while reading: the placement is listed as alive because the deleted table does not
  // name it.
  EXPECT_EQ(t->alive_placements_by_node.at(node(1)).size(), 1u);
  EXPECT_TRUE(t->modes.at(op(1)).mode.exec);

  auto tables = std::make_shared<TreeIndexBytes>();
  tables->tables = b;
  TreeGraph g = TreeGraph::from_index(tables, std::nullopt);
  // Asking for the view is what decodes the tables.
  EXPECT_EQ(g.view().entries->count("f"), 1u);
  EXPECT_TRUE(g.tables_decoded());

  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes extra = b;
  extra.push_back(0);
  Bytes bad_kind = b;
  // Skips the node count (4) and the node id (16) to reach the kind byte at offset 20.
  bad_kind[4 + 16] = 4;
  Bytes count_too_big = le32(1000);
  Bytes bad_name = b;
  // Steps over the nodes (4 + 17), the introducers (4 + 48), then the placement count, operation,
  // two node ids and name length (4 + 36 + 32 + 4), landing on the 'f' at offset 149.
  bad_name[4 + 17 + 4 + 48 + 4 + 36 + 32 + 4] = '/';
  std::vector<Case> cases = {
      {extra, "state index: tree maps"},
      {bad_kind, "unknown node kind 4"},
      {count_too_big, "index: truncated"},
      {Bytes(b.begin(), b.end() - 3), "index: truncated"},
      {bad_name, "invalid placement name \"/\""},
  };
  for (const auto& c : cases) {
    auto r = tree::read_index_tables(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace vek
