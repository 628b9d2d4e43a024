// Taking changes' ops away from a tree graph gives the graph built without them: the same
// tables, the same alive indexes and the same flattened tree, patched in place where that is
// sure. Where the ops cannot be told apart, nothing changes and the answer is no.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "core/flat/tree_section.hpp"
#include "core/tree/stored_tables.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};
using Taken = std::pair<Hash, std::vector<TreeOp>>;

// d/ (1) with c (3), a (2), p/ (4) with q (5).
Taken base() {
  return {change(1),
          {mk_dir(node(1), kRoot, "d"), mk_file(node(2), kRoot, "a"), mk_file(node(3), node(1), "c"),
           mk_dir(node(4), kRoot, "p"), mk_file(node(5), node(4), "q", Mode{true, false})}};
}

void apply_ops(TreeGraph& g, const Taken& c) {
  for (std::uint32_t i = 0; i < c.second.size(); ++i) g.apply_op(c.first, i, c.second[i]);
}

struct Case {
  const char* name;
  std::vector<Taken> kept;   // after the base, in order
  std::vector<Taken> taken;  // applied after the kept ones, then taken away
  bool takeable;
  bool view_kept;  // whether the view is patched rather than flattened again
  std::vector<Taken> kept_after = {};  // kept changes applied after the taken ones
};

const std::vector<Case>& cases() {
  const Mode exec{true, false};
  static const std::vector<Case> table = {
      {"a file added", {}, {{change(2), {mk_file(node(6), kRoot, "n")}}}, true, true},
      {"a file deleted", {}, {{change(2), {TreeOp::remove(node(2), op(1, 1))}}}, true, true},
      {"a file renamed", {}, {{change(2), {TreeOp::move(node(2), op(1, 1), kRoot, "b")}}}, true, true},
      {"a file moved into a new directory",
       {},
       {{change(2), {mk_dir(node(6), kRoot, "m"), TreeOp::move(node(2), op(1, 1), node(6), "a")}}},
       true,
       true},
      {"a directory renamed with its file", {}, {{change(2), {TreeOp::move(node(1), op(1, 0), kRoot, "e")}}}, true,
       true},
      {"a directory moved into another, and a file out of it",
       {},
       {{change(2),
         {TreeOp::move(node(1), op(1, 0), node(4), "d2"), TreeOp::move(node(3), op(1, 2), kRoot, "c")}}},
       true,
       true},
      {"a directory renamed, then a new directory where it was",
       {},
       {{change(2), {TreeOp::move(node(4), op(1, 3), node(1), "p")}},
        {change(3), {mk_dir(node(6), kRoot, "p"), mk_file(node(7), node(6), "q")}}},
       true,
       false},
      // A chain: d goes back to where p is now, p back to a path of its own. Whichever moves
      // first, d's file must not go along with p's.
      {"directories moved along a chain",
       {},
       {{change(2),
         {TreeOp::move(node(4), op(1, 3), kRoot, "p2"), TreeOp::move(node(1), op(1, 0), kRoot, "p")}}},
       true,
       false},
      {"a directory renamed, and one made where it was",
       {},
       {{change(2), {TreeOp::move(node(1), op(1, 0), kRoot, "e")}},
        {change(3), {mk_dir(node(6), kRoot, "d"), mk_file(node(7), node(6), "x")}}},
       true,
       false},
      // Each directory moves back onto the other's old path: what lies below the two mixes, so
      // the tree is flattened again.
      {"directories swapped",
       {},
       {{change(2),
         {TreeOp::move(node(1), op(1, 0), kRoot, "tmp"), TreeOp::move(node(4), op(1, 3), kRoot, "d"),
          TreeOp::move(node(1), op(2, 0), kRoot, "p")}}},
       true,
       false},
      {"a directory deleted with its file",
       {},
       {{change(2), {TreeOp::remove(node(3), op(1, 2)), TreeOp::remove(node(1), op(1, 0))}}},
       true,
       true},
      {"new directories with files",
       {},
       {{change(2),
         {mk_dir(node(6), kRoot, "x"), mk_file(node(7), node(6), "y"), mk_dir(node(8), node(6), "z"),
          mk_file(node(9), node(8), "w")}}},
       true,
       true},
      {"deleted then added again at the same path",
       {},
       {{change(2), {TreeOp::remove(node(2), op(1, 1))}}, {change(3), {mk_file(node(10), kRoot, "a")}}},
       true,
       true},
      {"added again, only the new file taken away",
       {{change(2), {TreeOp::remove(node(2), op(1, 1))}}},
       {{change(3), {mk_file(node(10), kRoot, "a")}}},
       true,
       true},
      {"moved and made executable",
       {},
       {{change(2), {TreeOp::move(node(2), op(1, 1), node(1), "a2"), TreeOp::set_mode(node(2), op(1, 1), exec)}}},
       true,
       true},
      {"a mode taken back", {}, {{change(2), {TreeOp::set_mode(node(5), op(1, 4), Mode{})}}}, true, true},
      {"one change moving what the other made",
       {},
       {{change(2), {mk_file(node(6), kRoot, "n")}}, {change(3), {TreeOp::move(node(6), op(2, 0), node(1), "n")}}},
       true,
       true},
      {"a name clash taken away",
       {{change(2), {mk_file(node(11), kRoot, "n")}}},
       {{change(3), {mk_file(node(12), kRoot, "n")}}},
       true,
       false},
      {"a clash resolved, the resolution taken away",
       {{change(2), {mk_file(node(11), kRoot, "n")}}, {change(3), {mk_file(node(12), kRoot, "n")}}},
       {{change(4), {TreeOp::remove(node(12), op(3, 0))}}},
       true,
       false},
      {"a file moved under a reserved name", {}, {{change(2), {TreeOp::move(node(2), op(1, 1), kRoot, ".vek")}}},
       true, false},
      {"a file renamed below a directory that moved",
       {{change(2), {TreeOp::move(node(1), op(1, 0), node(4), "d")}}},
       {{change(3), {TreeOp::move(node(3), op(1, 2), node(1), "c2")}}},
       true,
       true},
      {"a directory moved, then a file made in it",
       {},
       {{change(2), {TreeOp::move(node(4), op(1, 3), node(1), "p")}},
        {change(3), {mk_file(node(6), node(4), "r", exec)}}},
       true,
       true},
      {"a directory moved, only the file made in it taken away",
       {{change(2), {TreeOp::move(node(4), op(1, 3), node(1), "p")}}},
       {{change(3), {mk_file(node(6), node(4), "r")}}},
       true,
       true},
      {"a node created twice by the taken changes",
       {},
       {{change(2), {mk_file(node(6), kRoot, "n")}}, {change(3), {mk_file(node(6), kRoot, "n")}}},
       false,
       false},
      {"a node created by a kept change too",
       {{change(2), {mk_file(node(6), kRoot, "n")}}},
       {{change(3), {mk_file(node(6), kRoot, "n2")}}},
       false,
       false},
      {"a kept change moving a node the taken one made",
       {},
       {{change(2), {mk_file(node(6), kRoot, "n")}}},
       false,
       false,
       {{change(9), {TreeOp::move(node(6), op(2, 0), node(1), "n")}}}},
  };
  return table;
}

void expect_same_tables(const TreeTables& a, const TreeTables& b) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.introducers, b.introducers);
  EXPECT_EQ(a.placements, b.placements);
  EXPECT_EQ(a.modes, b.modes);
  EXPECT_EQ(a.deleted_placements, b.deleted_placements);
  EXPECT_EQ(a.deleted_modes, b.deleted_modes);
  EXPECT_EQ(a.placements_by_node, b.placements_by_node);
  EXPECT_EQ(a.modes_by_node, b.modes_by_node);
  EXPECT_EQ(a.alive_placements_by_node, b.alive_placements_by_node);
  EXPECT_EQ(a.alive_modes_by_node, b.alive_modes_by_node);
}

void expect_same_view(const TreeView& a, const TreeView& b) {
  EXPECT_EQ(*a.entries, *b.entries);
  EXPECT_EQ(a.problems, b.problems);
  EXPECT_EQ(a.directories, b.directories);
}

// The case's graph built from the base, the kept changes, with `taken` the changes to take away
// after them, and the changes kept after those.
TreeGraph built(const Case& c, bool taken) {
  TreeGraph g;
  apply_ops(g, base());
  for (const auto& k : c.kept) apply_ops(g, k);
  if (taken)
    for (const auto& t : c.taken) apply_ops(g, t);
  for (const auto& k : c.kept_after) apply_ops(g, k);
  return g;
}

class TreeTakeAway : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TreeTakeAway, GivesTheGraphBuiltWithoutTheChanges) {
  const Case& c = cases()[GetParam()];
  TreeGraph without = built(c, false);
  TreeGraph later = built(c, true);
  (void)later.view();  // as a cached state holds it
  const Bytes before = encode_graph(later);
  const TreeView view_before = fresh_view(later);

  ASSERT_EQ(later.take_away(c.taken), c.takeable);
  if (!c.takeable) {
    EXPECT_EQ(encode_graph(later), before);
    expect_same_view(later.view(), view_before);
    return;
  }
  EXPECT_EQ(encode_graph(later), encode_graph(without));
  expect_same_tables(later.tables(), without.tables());
  EXPECT_EQ(later.view_built(), c.view_kept);
  expect_same_view(later.view(), fresh_view(without));
}

// The graph as a state index holds it: tables and introducers in their stored bytes (kept
// alive by `keep`), the flattened tree as stored when it has no problems.
TreeGraph as_stored(const TreeGraph& g, std::shared_ptr<Bytes>& keep) {
  keep = std::make_shared<Bytes>();
  flat::write_tree_section(g, *keep);
  auto read = flat::read_tree_section(*keep, keep);
  if (!read) ADD_FAILURE() << read.error().to_string();
  return read ? std::move(*read) : TreeGraph();
}

// The tables block and the introducer block a state index stores for the graph.
std::pair<Bytes, Bytes> stored_blocks(const TreeGraph& g) {
  Bytes section;
  flat::write_tree_section(TreeGraph::from_tables(g.tables()), section);
  auto read = flat::read_tree_section(section);
  if (!read) ADD_FAILURE() << read.error().to_string();
  if (!read) return {};
  return {read->index_bytes()->tables, read->index_bytes()->introducers};
}

Bytes section_of(const TreeGraph& g) {
  Bytes out;
  flat::write_tree_section(g, out);
  return out;
}

// Tables still in their stored bytes are cut where they lie, never decoded, into the bytes the
// graph built without the changes stores; the view is patched or dropped as above.
TEST_P(TreeTakeAway, StoredTablesAreCutToTheGraphBuiltWithout) {
  const Case& c = cases()[GetParam()];
  TreeGraph without = built(c, false);
  TreeGraph later = built(c, true);
  std::shared_ptr<Bytes> keep;
  TreeGraph stored = as_stored(later, keep);
  ASSERT_FALSE(stored.tables_decoded());
  const Bytes before = *keep;

  ASSERT_EQ(stored.take_away(c.taken), c.takeable);
  EXPECT_FALSE(stored.tables_decoded());
  if (!c.takeable) {
    EXPECT_EQ(section_of(stored), before);
    return;
  }
  ASSERT_TRUE(stored.index_bytes_current());
  const auto [tables, introducers] = stored_blocks(without);
  EXPECT_EQ(Bytes(stored.index_bytes()->tables_bytes().begin(), stored.index_bytes()->tables_bytes().end()), tables);
  EXPECT_EQ(Bytes(stored.index_bytes()->introducer_bytes().begin(), stored.index_bytes()->introducer_bytes().end()),
            introducers);
  for (const NodeId& n : {node(1), node(2), node(6), node(12)}) EXPECT_EQ(stored.introducer(n), without.introducer(n));
  // Kept either decoded and patched, or patched where it is stored.
  EXPECT_EQ(stored.view_built() || !stored.stored_view_block().empty(), c.view_kept);
  EXPECT_EQ(section_of(stored), section_of(without));
  expect_same_view(stored.view(), fresh_view(without));
  expect_same_tables(stored.tables(), without.tables());
}

// Cut where they lie, the stored tables are handed back stretch by stretch as the copy passes
// them (a mapping's pages then go while the copy grows): each byte once, in order, all of them.
TEST_P(TreeTakeAway, StoredTablesAreHandedBackAsTheyAreCut) {
  const Case& c = cases()[GetParam()];
  if (!c.takeable) return;
  TreeGraph later = built(c, true);
  auto keep = std::make_shared<Bytes>();
  flat::write_tree_section(later, *keep);
  std::vector<ByteView> handed;
  auto read = flat::read_tree_section(*keep, keep, [&handed](ByteView b) { handed.push_back(b); });
  ASSERT_TRUE(read) << read.error().to_string();
  TreeGraph stored = std::move(*read);
  const ByteView tables = stored.index_bytes()->tables_bytes();
  handed.clear();  // what the read itself handed on

  ASSERT_TRUE(stored.take_away(c.taken));
  const std::uint8_t* next = tables.data();
  for (const ByteView& b : handed) {
    // Stretches of the view block (the view is patched where it lies) are handed on as well.
    if (b.data() < tables.data() || b.data() >= tables.data() + tables.size()) continue;
    EXPECT_EQ(b.data(), next);
    next = b.data() + b.size();
  }
  EXPECT_EQ(next, tables.data() + tables.size());
  EXPECT_EQ(section_of(stored), section_of(built(c, false)));
}

// A node's ops read from the stored tables while each stretch passed is handed back are the ops
// read keeping everything, and only stretches of the tables are handed back.
TEST_P(TreeTakeAway, NodeOpsReadWhileHandingBackAreTheOpsReadWhole) {
  const Case& c = cases()[GetParam()];
  TreeGraph later = built(c, true);
  const auto [tables, introducers] = stored_blocks(later);
  for (std::uint8_t k = 1; k <= 12; ++k) {
    SCOPED_TRACE(static_cast<int>(k));
    std::vector<ByteView> handed;
    auto passing = tree::stored_ops_of(tables, node(k), [&handed](ByteView b) { handed.push_back(b); });
    auto whole = tree::stored_ops_of(tables, node(k));
    ASSERT_TRUE(passing && whole);
    EXPECT_EQ(passing->placements, whole->placements);
    EXPECT_EQ(passing->modes, whole->modes);
    EXPECT_EQ(passing->deleters, whole->deleters);
    EXPECT_FALSE(handed.empty());
    for (const ByteView& b : handed) {
      EXPECT_GE(b.data(), tables.data());
      EXPECT_LE(b.data() + b.size(), tables.data() + tables.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TreeTakeAway, ::testing::Range(std::size_t{0}, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name;
                           for (char ch : std::string(cases()[info.param].name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// Files of the same names in several directories, names that sort beside a directory's ("d.txt",
// "d0" around "d/"): ops that touch files alone patch the stored view where it lies, which must
// give the block the graph built without them stores, never decoding the view whole.
TEST(TreeTakeAwayStoredView, FileOpsPatchTheStoredViewAsTheGraphWithoutStoresIt) {
  const Taken more{change(3),
                   {mk_dir(node(30), node(1), "e"), mk_file(node(31), node(30), "c"), mk_file(node(21), node(4), "c"),
                    mk_file(node(20), kRoot, "c"), mk_file(node(32), kRoot, "d.txt"), mk_file(node(33), kRoot, "d0")}};
  const Mode exec{true, false};
  const std::vector<std::pair<const char*, std::vector<Taken>>> taken = {
      {"a file added before its sibling", {{change(4), {mk_file(node(40), node(1), "b")}}}},
      {"a file added where others of its name are", {{change(4), {mk_file(node(40), node(4), "q2"),
                                                                   mk_file(node(41), kRoot, "d-")}}}},
      {"one of several same-named files deleted", {{change(4), {TreeOp::remove(node(21), op(3, 2))}}}},
      {"a file renamed past its neighbours", {{change(4), {TreeOp::move(node(3), op(1, 2), node(1), "zz")}}}},
      {"a file moved into a deeper directory and one added",
       {{change(4), {TreeOp::move(node(2), op(1, 1), node(30), "a"), mk_file(node(40), node(1), "f")}}}},
      {"a file deleted and another added at its path",
       {{change(4), {TreeOp::remove(node(20), op(3, 3))}}, {change(5), {mk_file(node(40), kRoot, "c")}}}},
      {"a mode set on one of several same-named files", {{change(4), {TreeOp::set_mode(node(31), op(3, 1), exec)}}}},
  };
  for (const auto& [name, changes] : taken) {
    SCOPED_TRACE(name);
    TreeGraph without;
    apply_ops(without, base());
    apply_ops(without, more);
    TreeGraph later;
    apply_ops(later, base());
    apply_ops(later, more);
    for (const auto& c : changes) apply_ops(later, c);
    std::shared_ptr<Bytes> keep;
    TreeGraph stored = as_stored(later, keep);
    ASSERT_FALSE(stored.stored_view_block().empty());

    ASSERT_TRUE(stored.take_away(changes));
    EXPECT_FALSE(stored.view_built());
    EXPECT_FALSE(stored.tables_decoded());
    EXPECT_FALSE(stored.stored_view_block().empty());
    EXPECT_EQ(section_of(stored), section_of(without));
    expect_same_view(stored.view(), fresh_view(without));
    expect_same_tables(stored.tables(), without.tables());
  }
}

// Ops given otherwise than they were applied cannot be told apart from what else is there.
TEST(TreeTakeAwayRefuses, OpsOtherThanThoseApplied) {
  const std::vector<std::pair<const char*, TreeOp>> given = {
      {"another name", mk_file(node(6), kRoot, "other")},
      {"another kind", mk_dir(node(6), kRoot, "n")},
      {"another mode", mk_file(node(6), kRoot, "n", Mode{true, false})},
      {"a delete never made", TreeOp::remove(node(2), op(1, 1))},
      {"a mode never set", TreeOp::set_mode(node(2), op(1, 1), Mode{true, false})},
  };
  for (const auto& [what, op] : given) {
    TreeGraph g;
    apply_ops(g, base());
    g.apply_op(change(2), 0, mk_file(node(6), kRoot, "n"));
    (void)g.view();
    const Bytes before = encode_graph(g);
    const std::vector<Taken> taken = {{change(2), {op}}};
    EXPECT_FALSE(g.take_away(taken)) << what;
    EXPECT_EQ(encode_graph(g), before) << what;
    expect_same_view(g.view(), fresh_view(g));
  }
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

using namespace vek::testing;

// Stored tables that the full decode would refuse are not worked on in place: the caller is
// told so, and nothing is cut from bytes read wrongly.
TEST(StoredTables, BytesTheDecodeRefusesAreNotCut) {
  TreeGraph g;
  apply_ops(g, base());
  g.apply_op(change(2), 0, TreeOp::remove(node(2), op(1, 1)));
  Bytes section;
  flat::write_tree_section(g, section);
  auto read = flat::read_tree_section(section);
  ASSERT_TRUE(read);
  const Bytes good = read->index_bytes()->tables;
  ASSERT_TRUE(tree::stored_tables_without(good, {}));
  ASSERT_TRUE(tree::stored_tables_part(good, {node(2)}, {}, {}));

  auto set_u32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::size_t placements_at = 4 + 5 * 17 + 4 + 5 * 48;  // five nodes, five introducers
  const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damage = {
      {"cut short", [](Bytes& b) { b.resize(b.size() - 1); }},
      {"a byte too many", [](Bytes& b) { b.push_back(0); }},
      {"a node count past the end", [&](Bytes& b) { set_u32(b, 0, 1000); }},
      {"an unknown node kind", [](Bytes& b) { b[4 + 16] = 7; }},
      {"a placement name past the end", [&](Bytes& b) { set_u32(b, placements_at + 4 + 68, 1u << 30); }},
      {"a placement name with a slash", [&](Bytes& b) {
         const std::uint32_t len = b[placements_at + 4 + 68];
         ASSERT_GE(len, 1u);
         b[placements_at + 4 + 72] = '/';
       }},
      {"no deleter tables", [&](Bytes& b) { b.resize(b.size() - 4 - 36 - 4 - 32 - 4); }},
  };
  for (const auto& [what, hurt] : damage) {
    Bytes bad = good;
    hurt(bad);
    EXPECT_FALSE(tree::read_index_tables(bad)) << what;
    EXPECT_FALSE(tree::stored_tables_without(bad, {})) << what;
    EXPECT_FALSE(tree::stored_tables_part(bad, {node(2)}, {op(1, 1)}, {})) << what;
  }
}

}  // namespace
}  // namespace vek
