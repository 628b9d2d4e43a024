/*
 * Checks how references are rewritten when edits are folded into another change or a change gets
 * its final hash, and how edits, tree operations and entries are picked out by flag or by node. A
 * zero hash in a vertex, range or operation id stands for the change that contains it. Folding
 * turns references to the receiving change into that form, while resolving goes the other way and
 * fills in a real hash.
 */
#include "core/diff/remap.hpp"

#include <gtest/gtest.h>

#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;

NodeId node(std::uint8_t n) {
  NodeId id;
  id.bytes[0] = n;
  return id;
}

TEST(Remap, AnchorsFoldIntoTheReceivingChange) {
  const Hash R = H(7);
  // Only node 1 has an offset. Its self references move past the receiving change's own indices, 2
  // + 5 = 7, while references to R keep their index and merely become self references. Shifting
  // those too would point them at the wrong atoms.
  NodeOffsets offsets{{node(1), 5}};
  const Vertex self2 = Vertex::at(Hash::zero(), 2);
  struct Case {
    Vertex in, out;
    NodeId node;
  } cases[] = {
      {V(7, 4), Vertex::at(Hash::zero(), 4), node(1)},
      {self2, Vertex::at(Hash::zero(), 7), node(1)},
      {self2, self2, node(2)},  // no offset for that node
      {V(3, 1), V(3, 1), node(1)},
      {Vertex::start(), Vertex::start(), node(1)},
      {Vertex::end(), Vertex::end(), node(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(diff::remap_anchor(c.in, R, offsets, c.node), c.out);

  // Both ends of a self range shift by the offset, so 1 to 2 becomes 6 to 7 and the length is
  // kept. Ranges of a third change stay as they are, and the order is unchanged.
  std::vector<AtomRange> ranges{{R, 0, 3}, {Hash::zero(), 1, 2}, {H(3), 4, 6}};
  EXPECT_EQ(diff::remap_range(ranges, R, offsets, node(1)),
            (std::vector<AtomRange>{{Hash::zero(), 0, 3}, {Hash::zero(), 6, 7}, {H(3), 4, 6}}));
}

TEST(Remap, ResolveSelfFillsTheChangeAndKeepsTheIndex) {
  TreeOp mv = TreeOp::move(node(1), OpId{Hash::zero(), 3}, node(2), "n");
  TreeOp r = diff::resolve_self(mv, H(9));
  EXPECT_EQ(r.old, (OpId{H(9), 3}));
  EXPECT_EQ(r.name, "n");
  TreeOp other = TreeOp::set_mode(node(1), OpId{H(4), 1}, Mode{true, false});
  EXPECT_EQ(diff::resolve_self(other, H(9)), other);
  TreeOp create = TreeOp::create(node(1), NodeKind::File, Mode{}, node(2), "f");
  EXPECT_EQ(diff::resolve_self(create, H(9)), create);
}

TEST(Remap, Selections) {
  std::vector<Edit> edits{
      Edit::insert(node(1), Vertex::at(Hash::zero(), 2), Vertex::end(), L({"a\n"})),
      Edit::remove(node(2), {AtomRange{Hash::zero(), 0, 1}}),
      Edit::insert(node(1), Vertex::start(), Vertex::at(Hash::zero(), 9), L({"b\n"})),
  };
  // One flag per edit, matched by position.
  std::vector<std::uint8_t> none(3, 0), all(3, 1);
  EXPECT_TRUE(snapshot::selected_edits(edits, none, {}).empty());
  auto copies = snapshot::selected_edits(edits, all, {});
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].after, edits[0].after);
  EXPECT_TRUE(copies[0].lines.same_table(edits[0].lines));
  // Keyed by node and old index: the self anchor at index 2 in node 1 becomes index 0.
  Renumbering map{{{node(1), 2}, 0}};
  std::vector<std::uint8_t> first_and_last{1, 0, 1};
  auto picked = snapshot::selected_edits(edits, first_and_last, map);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].after, Vertex::at(Hash::zero(), 0));
  EXPECT_EQ(picked[1].before, Vertex::at(Hash::zero(), 9));  // not in the map: unchanged

  EXPECT_EQ(history::edits_in_nodes(edits, {node(1)}).size(), 2u);
  EXPECT_TRUE(snapshot::edits_in_nodes(edits, {node(5)}).empty());
  std::vector<TreeOp> ops{TreeOp::create(node(1), NodeKind::File, Mode{}, node(0), "f")};
  EXPECT_TRUE(history::tree_ops_in_nodes(ops, {node(5)}).empty());
  EXPECT_EQ(snapshot::tree_ops_in_nodes(ops, {node(1)}).size(), 1u);

  std::map<NodeId, std::string> entries{{node(1), "one"}, {node(2), "two"}};
  // Results follow the order of the request, not of the map, and node 3, which has no entry, is
  // skipped. Taken entries are removed from the map, which is why it ends up empty.
  std::vector<NodeId> take{node(2), node(3), node(1)};
  EXPECT_EQ(snapshot::take_entries_of_nodes(entries, take), (std::vector<std::string>{"two", "one"}));
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace vek
