/*
 * Checks how a tree graph is turned into a CBOR value and read back. Some tests apply ops to a
 * graph, encode it and decode the result; others build the value by hand, so that it can hold
 * repeated ops, unsorted deleters or fields of the wrong type and size. The hand-built values
 * begin as five arrays under the integer keys 0 to 4. After a successful decode the tests look at
 * the tables and also at the lookups and the view, which must agree with those tables.
 */
#include <gtest/gtest.h>

#include "core/cbor/cbor.hpp"
#include "tests/unit/tree_fixture.hpp"

namespace vek {
namespace {

using cbor::Value;
using namespace vek::testing;

// The length is what the decoder checks: 16 bytes pass as a node id and 32 as a change hash, so
// 15, 17, 31 or 33 give a size error. The fill byte tells ids of the same length apart.
Value bytes_of(std::size_t n, std::uint8_t fill = 1) { return Value::bytes(Bytes(n, fill)); }

// The argument order is the order of the five fields in an encoded placement. Each argument is a
// plain Value, so a test can put a wrong type in one position and leave the other four good.
Value placement_entry(Value change, Value index, Value node, Value parent, Value name) {
  return Value::array({std::move(change), std::move(index), std::move(node), std::move(parent), std::move(name)});
}

// Builds the outer map with no checks of its own, so malformed entries reach the decoder as given.
// The keys must stay in step with the field numbers in the error messages, such as "missing field
// 2 (deleted placements)".
Value graph_value(cbor::Array nodes, cbor::Array placements, cbor::Array deleted_p, cbor::Array modes,
                  cbor::Array deleted_m) {
  cbor::Map m;
  m.emplace(0, Value::array(std::move(nodes)));
  m.emplace(1, Value::array(std::move(placements)));
  m.emplace(2, Value::array(std::move(deleted_p)));
  m.emplace(3, Value::array(std::move(modes)));
  m.emplace(4, Value::array(std::move(deleted_m)));
  return Value::map(std::move(m));
}

// An empty graph still writes all five keys. Leaving out an empty array would not do, because
// decode reports an absent key as a missing field.
TEST(TreeCodec, EmptyGraphIsFiveEmptyArrays) {
  TreeGraph g;
  Value v = g.encode();
  EXPECT_EQ(v, graph_value({}, {}, {}, {}, {}));
  auto back = TreeGraph::decode(v);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->tables().nodes.empty());
  EXPECT_EQ(encode_graph(*back), encode_graph(g));
}

// Compares encoded bytes, not only values, after a history that uses each of the five tables:
// creations, a move, a mode change and removals, one of them for an op the graph does not hold.
TEST(TreeCodec, RoundTripIsByteIdentical) {
  TreeGraph g;
  const Hash a = change(1), b = change(2);
  g.apply_op(a, 0, mk_dir(node(1), NodeId{}, "src"));
  g.apply_op(a, 1, mk_file(node(2), node(1), "main.c", Mode{true, false}));
  g.apply_op(a, 2, TreeOp::create(node(3), NodeKind::Symlink, {}, NodeId{}, "link"));
  // This move names the creating op a/1 as the placement it replaces, so node 2 is left with one
  // living placement, b/0, although the tables hold both.
  g.apply_op(b, 0, TreeOp::move(node(2), OpId{a, 1}, NodeId{}, "main.c"));
  // The mode change names a/1 as well: creating a file sets its first mode and its first placement
  // under the same op id.
  g.apply_op(b, 1, TreeOp::set_mode(node(2), OpId{a, 1}, Mode{false, true}));
  g.apply_op(b, 2, TreeOp::remove(node(3), OpId{a, 2}));
  g.apply_op(b, 3, TreeOp::remove(node(9), OpId{change(7), 4}));  // an op this graph never saw
  Bytes once = encode_graph(g);
  // Going through the byte decoder as well means the graph is rebuilt from what would be stored,
  // not from the Value that encode returned.
  auto v = cbor::decode(once);
  ASSERT_TRUE(v);
  auto back = TreeGraph::decode(*v);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(encode_graph(*back), once);
  // The decoded graph's indexes answer as the original's do.
  EXPECT_EQ(back->placements_of(node(2)).size(), 1u);
  // Op a/2 placed the symlink and b/2 removed it, so the deletion has to survive the round trip
  // along with the placement.
  EXPECT_FALSE(back->placement_alive(OpId{a, 2}));
  // Change b moved the node and changed its mode, yet the introducer stays the change that created
  // it.
  EXPECT_EQ(back->introducer(node(2)), a);
  EXPECT_EQ(back->view().entries->size(), g.view().entries->size());
}

// The output order must depend on the ids alone, not on the order in which ops were applied;
// otherwise two graphs with the same content could encode to different bytes.
TEST(TreeCodec, EncodingOrderIsByIdThenIndex) {
  TreeGraph g;
  const Hash c = change(5);
  // Index 10 is applied before index 9, and the nodes get ids 30 and 29. The pair also tells
  // numeric order from text order, in which "10" would come before "9".
  for (std::uint32_t i : {10u, 9u}) g.apply_op(c, i, mk_file(node(static_cast<std::uint8_t>(20 + i)), NodeId{}, "f" + std::to_string(i)));
  // Applied last but expected first in both arrays: node 3 sorts before 29 and 30, and change 1
  // before change 5.
  g.apply_op(change(1), 0, mk_file(node(3), NodeId{}, "a"));
  Value v = g.encode();
  const auto& nodes = v.as_map().at(0).as_array();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].as_array()[0].as_bytes()[0], 3);
  EXPECT_EQ(nodes[1].as_array()[0].as_bytes()[0], 29);
  EXPECT_EQ(nodes[2].as_array()[0].as_bytes()[0], 30);
  const auto& pl = v.as_map().at(1).as_array();
  ASSERT_EQ(pl.size(), 3u);
  EXPECT_EQ(pl[0].as_array()[0].as_bytes()[0], 1);
  // Both remaining placements belong to change 5, so the index decides between them: 9, then 10.
  EXPECT_EQ(pl[1].as_array()[1].as_uint(), 9u);
  EXPECT_EQ(pl[2].as_array()[1].as_uint(), 10u);
}

// The input lists the deleters as 9, 3, 9. Decoding sorts them and drops the repeat, leaving 3, 9,
// and encoding writes that cleaned list, so such input does not come back byte for byte.
TEST(TreeCodec, DeletersAreASortedSet) {
  Value del = Value::array({bytes_of(32, 1), Value::uint(0),
                            Value::array({bytes_of(32, 9), bytes_of(32, 3), bytes_of(32, 9)})});
  auto g = TreeGraph::decode(graph_value({}, {}, {del}, {}, {}));
  ASSERT_TRUE(g);
  OpId id{Hash::from(Bytes(32, 1)), 0};
  const auto& set = g->tables().deleted_placements.at(id);
  // An ASSERT, because the next lines index into the set.
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0], Hash::from(Bytes(32, 3)));
  EXPECT_EQ(set[1], Hash::from(Bytes(32, 9)));
  Value re = g->encode();
  const auto& ds = re.as_map().at(2).as_array()[0].as_array()[2].as_array();
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0], bytes_of(32, 3));
  // A deleted entry for an op this graph has no placement of is kept and changes nothing.
  EXPECT_TRUE(g->tables().alive_placements_by_node.empty());
}

// What kills a placement is having at least one deleter, not having an entry in the deleted table.
// An entry with an empty list must therefore leave the file in both the node lookup and the view.
TEST(TreeCodec, EmptyDeleterListLeavesPlacementAlive) {
  Value pl = placement_entry(bytes_of(32, 1), Value::uint(0), bytes_of(16, 2), bytes_of(16, 0), Value::text("a"));
  Value del = Value::array({bytes_of(32, 1), Value::uint(0), Value::array()});
  // The nodes array is empty, so the placement refers to a node with no entry of its own. Decoding
  // accepts that, and the view still shows the file.
  auto g = TreeGraph::decode(graph_value({}, {pl}, {del}, {}, {}));
  ASSERT_TRUE(g);
  // The hex text spells the same sixteen bytes of 0x02 that bytes_of(16, 2) put in the placement.
  NodeId n = NodeId::from(*ids::from_hex("02020202020202020202020202020202"));
  EXPECT_EQ(g->placements_of(n).size(), 1u);
  EXPECT_EQ(g->view().entries->count("a"), 1u);
}

// Each case changes one thing in a graph that is otherwise empty and valid, so only the planted
// fault can be reported. The full message is compared, which makes the wording and the field names
// part of what is pinned.
TEST(TreeCodec, DecodeErrors) {
  // Not used by the failing cases: it goes into the last check, to show that the entry shape they
  // vary does decode when nothing is wrong with it.
  const Value good_pl = placement_entry(bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(16, 0), Value::text("a"));
  auto with_key_removed = [](std::uint64_t key) {
    Value v = graph_value({}, {}, {}, {}, {});
    v.as_map().erase(key);
    return v;
  };
  // Replaces one of the five arrays, or adds a key when the number is outside 0 to 4. The other
  // fields stay empty arrays and cannot fail first.
  auto with_key = [](std::uint64_t key, Value val) {
    Value v = graph_value({}, {}, {}, {}, {});
    v.as_map()[key] = std::move(val);
    return v;
  };
  // Fields in order: node id, kind, introducer. The introducer is null or a 32-byte hash.
  auto node_e = [](Value a, Value b, Value c) { return Value::array({std::move(a), std::move(b), std::move(c)}); };
  // Fields in order: op change, op index, node id, mode bits. The first two are read like those of
  // a placement and share its messages.
  auto mode_e = [](Value a, Value b, Value c, Value d) {
    return Value::array({std::move(a), std::move(b), std::move(c), std::move(d)});
  };
  struct Case {
    const char* what;
    Value input;
    std::string message;
  };
  // The cases follow the keys from 0 to 4, and within an entry its fields from left to right.
  // Number limits are tested from outside: an op index of 4294967296 is 2^32, one more than a u32
  // can hold. For the two deleted tables, a wrong outer type gives the same message as a wrong
  // item, "deleted placement: expected array", while nodes, placements and modes name the whole
  // list.
  std::vector<Case> cases = {
      {"not a map", Value::array(), "tree graph: expected map"},
      {"no nodes", with_key_removed(0), "missing field 0 (nodes)"},
      {"nodes not array", with_key(0, Value::uint(1)), "nodes: expected array"},
      {"node entry kind", with_key(0, Value::array({Value::uint(1)})), "node entry: expected array"},
      {"node entry size", with_key(0, Value::array({Value::array({bytes_of(16)})})), "node entry: expected 3 fields"},
      {"node id kind", with_key(0, Value::array({node_e(Value::text("x"), Value::uint(0), Value::null())})),
       "node: expected bytes"},
      {"node id size", with_key(0, Value::array({node_e(bytes_of(15), Value::uint(0), Value::null())})),
       "node: expected 16 bytes"},
      {"kind type", with_key(0, Value::array({node_e(bytes_of(16), Value::text("f"), Value::null())})),
       "kind: expected unsigned integer"},
      {"kind 4", with_key(0, Value::array({node_e(bytes_of(16), Value::uint(4), Value::null())})),
       "unknown node kind 4"},
      {"introducer type", with_key(0, Value::array({node_e(bytes_of(16), Value::uint(0), Value::uint(1))})),
       "introducer: expected bytes"},
      {"introducer size", with_key(0, Value::array({node_e(bytes_of(16), Value::uint(0), bytes_of(31))})),
       "introducer: expected 32 bytes"},
      {"no placements", with_key_removed(1), "missing field 1 (placements)"},
      {"placements not array", with_key(1, Value::map()), "placements: expected array"},
      {"placement kind", with_key(1, Value::array({Value::text("p")})), "placement: expected array"},
      {"placement of 4", with_key(1, Value::array({Value::array({bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(16)})})),
       "placement: expected 5 fields"},
      {"op change type",
       with_key(1, Value::array({placement_entry(Value::uint(0), Value::uint(0), bytes_of(16), bytes_of(16), Value::text("a"))})),
       "op change: expected bytes"},
      {"op change size",
       with_key(1, Value::array({placement_entry(bytes_of(16), Value::uint(0), bytes_of(16), bytes_of(16), Value::text("a"))})),
       "op change: expected 32 bytes"},
      {"op index type",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::null(), bytes_of(16), bytes_of(16), Value::text("a"))})),
       "op index: expected unsigned integer"},
      {"op index 2^32",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(4294967296ULL), bytes_of(16), bytes_of(16),
                                                 Value::text("a"))})),
       "op index: exceeds u32"},
      {"placement node",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(0), Value::uint(0), bytes_of(16), Value::text("a"))})),
       "node: expected bytes"},
      {"parent of 15",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(15), Value::text("a"))})),
       "node: expected 16 bytes"},
      {"name type",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(16), bytes_of(1))})),
       "name: expected text"},
      {"name with slash",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(16), Value::text("../x"))})),
       "invalid placement name \"../x\""},
      {"name dot dot",
       with_key(1, Value::array({placement_entry(bytes_of(32), Value::uint(0), bytes_of(16), bytes_of(16), Value::text(".."))})),
       "invalid placement name \"..\""},
      {"no deleted placements", with_key_removed(2), "missing field 2 (deleted placements)"},
      {"deleted placements map", with_key(2, Value::map()), "deleted placement: expected array"},
      {"deleted placement item", with_key(2, Value::array({Value::uint(1)})), "deleted placement: expected array"},
      {"deleted placement size", with_key(2, Value::array({Value::array({bytes_of(32), Value::uint(0)})})),
       "deleted placement: expected 3 fields"},
      {"deleted placement op",
       with_key(2, Value::array({Value::array({bytes_of(3), Value::uint(0), Value::array()})})),
       "op change: expected 32 bytes"},
      {"deleters type", with_key(2, Value::array({Value::array({bytes_of(32), Value::uint(0), Value::uint(0)})})),
       "deleters: expected array"},
      {"deleter type",
       with_key(2, Value::array({Value::array({bytes_of(32), Value::uint(0), Value::array({Value::uint(1)})})})),
       "deleter: expected bytes"},
      {"deleter size",
       with_key(2, Value::array({Value::array({bytes_of(32), Value::uint(0), Value::array({bytes_of(33)})})})),
       "deleter: expected 32 bytes"},
      {"no modes", with_key_removed(3), "missing field 3 (modes)"},
      {"modes not array", with_key(3, Value::text("m")), "modes: expected array"},
      {"mode kind", with_key(3, Value::array({Value::null()})), "mode: expected array"},
      {"mode size", with_key(3, Value::array({Value::array({bytes_of(32), Value::uint(0), bytes_of(16)})})),
       "mode: expected 4 fields"},
      {"mode op index", with_key(3, Value::array({mode_e(bytes_of(32), Value::uint(1ULL << 40), bytes_of(16), Value::uint(0))})),
       "op index: exceeds u32"},
      {"mode node", with_key(3, Value::array({mode_e(bytes_of(32), Value::uint(0), bytes_of(17), Value::uint(0))})),
       "node: expected 16 bytes"},
      {"mode bits type", with_key(3, Value::array({mode_e(bytes_of(32), Value::uint(0), bytes_of(16), Value::bytes(Bytes{}))})),
       "mode bits: expected unsigned integer"},
      {"mode bits 4", with_key(3, Value::array({mode_e(bytes_of(32), Value::uint(0), bytes_of(16), Value::uint(4))})),
       "unknown mode bits 4"},
      {"no deleted modes", with_key_removed(4), "missing field 4 (deleted modes)"},
      {"deleted modes map", with_key(4, Value::map()), "deleted mode: expected array"},
      {"deleted mode size", with_key(4, Value::array({Value::array()})), "deleted mode: expected 3 fields"},
  };
  // The ASSERT ends the test at the first input that decodes, since there would be no error to
  // read after it. Wrong kinds or messages are only noted, so one run shows them all.
  for (const auto& c : cases) {
    auto r = TreeGraph::decode(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ObjectError::Kind::Schema) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
  }
  // Unknown keys are passed over, and a good placement decodes.
  Value extra = with_key(1, Value::array({good_pl}));
  // Key 9 lies outside the five known fields, and its text value would be the wrong type for each
  // of them.
  extra.as_map()[9] = Value::text("future");
  EXPECT_TRUE(TreeGraph::decode(extra));
}

// Replacing an entry must also undo what the earlier one put in the lookups, not just overwrite
// the table row.
TEST(TreeCodec, RepeatedEntriesReplaceEarlierOnes) {
  // The same op id twice: the later placement wins and the first node is no longer placed by it.
  Value p1 = placement_entry(bytes_of(32), Value::uint(0), bytes_of(16, 1), bytes_of(16, 0), Value::text("a"));
  Value p2 = placement_entry(bytes_of(32), Value::uint(0), bytes_of(16, 2), bytes_of(16, 0), Value::text("b"));
  auto g = TreeGraph::decode(graph_value({}, {p1, p2}, {}, {}, {}));
  ASSERT_TRUE(g);
  // Sixteen ones are the node of the first entry. Had its index record stayed behind, this list
  // would still hold the op that now places node 2.
  EXPECT_TRUE(g->placements_of(NodeId::from(Id16Bytes{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})).empty());
  EXPECT_EQ(g->view().entries->size(), 1u);
  EXPECT_EQ(g->view().entries->begin()->first, "b");
}

}  // namespace
}  // namespace vek
