/*
 * Checks the file graph from its CBOR form through edits and lookups, together with the successor
 * set and the seeded hasher. The two ways of decoding are held to each other: the same content
 * goes through a cbor Value tree and through the direct reader of the encoded bytes, and both
 * graphs are encoded again and compared. Small builders at the top make the Value trees, malformed
 * ones included. The edit tests start from a short graph, change it directly or through
 * apply_edits, then look at its atoms, edges, deleters and kept order. Random graphs come from
 * constant seeds, so a failing round can be run again.
 */
#include "core/graph/file_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/cbor/cbor.hpp"
#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;
using cbor::Value;

Value hb(const Hash& h) { return Value::bytes(h.view()); }
Value arr(cbor::Array a) { return Value::array(std::move(a)); }
// Both keys are written even when the lists are empty, because a map without one of them is an
// error. The cases that need an absent field build their own map.
Value graph_value(cbor::Array atoms, cbor::Array edges) {
  cbor::Map m;
  m.emplace(0, arr(std::move(atoms)));
  m.emplace(1, arr(std::move(edges)));
  return Value::map(std::move(m));
}
// An atom is [change, index, content, deleters], with content either bytes or null. The index is
// taken as 64 bits so that a case can pass one beyond what a graph accepts.
Value atom_value(const Hash& c, std::uint64_t i, Value content, cbor::Array dels = {}) {
  return arr({hb(c), Value::uint(i), std::move(content), arr(std::move(dels))});
}
// A line's vertex is a [hash, index] pair; Start and End are the bare numbers 0 and 1 and are
// written directly where they are needed.
Value vtx(const Hash& c, std::uint64_t i) { return arr({hb(c), Value::uint(i)}); }

// Goes through the value tree on purpose: encode_to writes its bytes without one, and several
// tests compare the two results.
Bytes encoded(const FileGraph& g) { return cbor::encode(g.encode()); }

TEST(FileGraph, NewGraphEncodesOneStartToEndEdge) {
  FileGraph g;
  EXPECT_EQ(g.encode(), graph_value({}, {arr({Value::uint(0), Value::uint(1)})}));
  Bytes direct;
  g.encode_to(direct);
  EXPECT_EQ(direct, encoded(g));
}

TEST(FileGraph, EdgesEncodeInVertexOrder) {
  FileGraph g;  // Start -> End already
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n"}));
  cbor::Array edges = g.encode().as_map().at(1).as_array();
  // The insert links Start to the line and the line to End, and the Start to End edge of the new
  // graph stays, which makes three. End is written as 1 but sorts after the line, so the order is
  // that of the vertices and not of their encoded bytes.
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0], arr({Value::uint(0), vtx(H(1), 0)}));
  EXPECT_EQ(edges[1], arr({Value::uint(0), Value::uint(1)}));
  EXPECT_EQ(edges[2], arr({vtx(H(1), 0), Value::uint(1)}));
}

TEST(FileGraph, DecodeErrors) {
  const Value ok_atom = atom_value(H(1), 0, Value::bytes(to_bytes("x\n")));
  cbor::Map only_atoms;
  // Holds a valid atom, so that the cases built on it get past the atoms and fail on the edges.
  only_atoms.emplace(0, arr({ok_atom}));
  // Each value breaks one rule and names the exact message expected for it. Hash lengths are tried
  // on both sides of 32, with 31 bytes for a change and 33 for a deleter, so a check for a minimum
  // or a maximum alone would not pass. The indexes 4294967296 and 1 << 32 are the same number, one
  // more than a u32 holds.
  struct Case {
    const char* what;
    Value v;
    std::string message;
  } cases[] = {
      {"not a map", Value::array(), "file graph: expected map"},
      {"no atoms", Value::map(), "missing field 0 (atoms)"},
      {"atoms not array", [] { cbor::Map m; m.emplace(0, Value::uint(1)); return Value::map(m); }(),
       "atoms: expected array"},
      {"no edges", Value::map(only_atoms), "missing field 1 (edges)"},
      {"edges not array", [&] { cbor::Map m = only_atoms; m.emplace(1, Value::map()); return Value::map(m); }(),
       "edges: expected array"},
      {"atom not array", graph_value({Value::uint(3)}, {}), "atom: expected array"},
      {"content not bytes", graph_value({atom_value(H(1), 0, Value::text("x"))}, {}), "atom content: expected bytes"},
      {"three fields", graph_value({arr({hb(H(1)), Value::uint(0), Value::null()})}, {}), "atom: expected 4 fields"},
      {"change not bytes", graph_value({arr({Value::uint(0), Value::uint(0), Value::null(), arr({})})}, {}),
       "atom change: expected bytes"},
      {"short change", graph_value({arr({Value::bytes(Bytes(31, 1)), Value::uint(0), Value::null(), arr({})})}, {}),
       "atom change: expected 32 bytes"},
      {"index not uint", graph_value({arr({hb(H(1)), Value::text("0"), Value::null(), arr({})})}, {}),
       "atom index: expected unsigned integer"},
      {"index beyond u32", graph_value({atom_value(H(1), 4294967296ULL, Value::null())}, {}),
       "atom index: exceeds u32"},
      {"deleters not array", graph_value({arr({hb(H(1)), Value::uint(0), Value::null(), Value::null()})}, {}),
       "deleters: expected array"},
      {"deleter not bytes", graph_value({atom_value(H(1), 0, Value::null(), {Value::uint(1)})}, {}),
       "deleter: expected bytes"},
      {"short deleter", graph_value({atom_value(H(1), 0, Value::null(), {Value::bytes(Bytes(33, 0))})}, {}),
       "deleter: expected 32 bytes"},
      {"edge not array", graph_value({}, {Value::uint(0)}), "edge: expected array"},
      {"edge of three", graph_value({}, {arr({Value::uint(0), Value::uint(1), Value::uint(1)})}),
       "edge: expected [from, to]"},
      {"vertex 2", graph_value({}, {arr({Value::uint(2), Value::uint(1)})}), "vertex: expected 0, 1, or [hash, index]"},
      {"vertex text", graph_value({}, {arr({Value::uint(0), Value::text("e")})}),
       "vertex: expected 0, 1, or [hash, index]"},
      {"vertex of one", graph_value({}, {arr({Value::uint(0), arr({hb(H(1))})})}),
       "vertex: expected 0, 1, or [hash, index]"},
      {"vertex change", graph_value({}, {arr({Value::uint(0), arr({Value::uint(1), Value::uint(0)})})}),
       "vertex: expected bytes"},
      {"vertex short", graph_value({}, {arr({Value::uint(0), arr({Value::bytes(Bytes(2, 0)), Value::uint(0)})})}),
       "vertex: expected 32 bytes"},
      {"vertex index", graph_value({}, {arr({Value::uint(0), arr({hb(H(1)), Value::null()})})}),
       "vertex: expected unsigned integer"},
      {"vertex index big", graph_value({}, {arr({Value::uint(0), vtx(H(1), 1ULL << 32)})}), "vertex: exceeds u32"},
  };
  for (const auto& c : cases) {
    auto r = FileGraph::decode(c.v);
    // Must stay an ASSERT: error() may only be called on a result that holds no value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, ObjectError::Kind::Schema) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // The reader of the encoded form refuses all of them too, and a blob of them is refused
    // with the same message.
    EXPECT_FALSE(FileGraph::decode_encoded(cbor::encode(c.v)).has_value()) << c.what;
    auto blob = FileGraph::decode_blob(cbor::encode(c.v));
    ASSERT_FALSE(blob.has_value()) << c.what;
    EXPECT_EQ(blob.error().message, c.message) << c.what;
  }
}

TEST(FileGraph, DecodeSharesOneTableAndSkipsNullContents) {
  Value v = graph_value({atom_value(H(1), 0, Value::bytes(to_bytes("a\n"))), atom_value(H(1), 1, Value::null()),
                         atom_value(H(1), 2, Value::bytes(to_bytes("c")))},
                        {});
  auto g = FileGraph::decode(v);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(as_text(*g->line_text(A(1, 0))), "a\n");
  // Null content gives an atom that exists without text, so line_text is empty while atom still
  // finds it. Code that takes a lack of text for a lack of an atom would go wrong here.
  EXPECT_FALSE(g->line_text(A(1, 1)).has_value());
  ASSERT_NE(g->atom(A(1, 1)), nullptr);
  EXPECT_EQ(as_text(*g->line_text(A(1, 2))), "c");
  // Both texts point into one Lines table although an atom without text stands between them.
  EXPECT_TRUE(g->atom(A(1, 0))->text->lines.same_table(g->atom(A(1, 2))->text->lines));
  EXPECT_TRUE(g->edges().empty());  // no start-to-end edge unless listed
  EXPECT_EQ(g->kept(), nullptr);
}

TEST(FileGraph, DecodeAcceptsLargestIndexCollapsesDeletersLaterAtomWins) {
  // 4294967295 is the largest index a u32 holds. The rest of the value repeats itself in three
  // ways: one deleter twice, one atom id twice with different text, and one edge twice. Decoding
  // accepts all of them and keeps one of each.
  Value v = graph_value({atom_value(H(1), 4294967295ULL, Value::null(), {hb(H(2)), hb(H(2))}),
                         atom_value(H(3), 0, Value::bytes(to_bytes("old\n"))),
                         atom_value(H(3), 0, Value::bytes(to_bytes("new\n")))},
                        {arr({Value::uint(0), vtx(H(9), 7)}), arr({Value::uint(0), vtx(H(9), 7)})});
  // A blob in this form reads the same whichever decoder takes it.
  auto from_blob = FileGraph::decode_blob(cbor::encode(v));
  ASSERT_TRUE(from_blob.has_value());
  EXPECT_EQ(encoded(*from_blob), encoded(*FileGraph::decode(v)));
  auto g = FileGraph::decode(v);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->atom(A(1, 4294967295U))->deleters, std::vector<Hash>{H(2)});
  EXPECT_EQ(as_text(*g->line_text(A(3, 0))), "new\n");
  EXPECT_EQ(g->successors(Vertex::start())->size(), 1u);
  ASSERT_NE(g->successors(V(9, 7)), nullptr);  // a pure target has an empty entry
  EXPECT_TRUE(g->successors(V(9, 7))->empty());
  // Three atoms were written and two come back, and the first has one deleter left of two. The
  // repeats are gone from the graph itself and do not return when it is encoded.
  cbor::Array atoms = g->encode().as_map().at(0).as_array();
  ASSERT_EQ(atoms.size(), 2u);
  EXPECT_EQ(atoms[0].as_array()[3].as_array().size(), 1u);
}

// The direct reader fills each atom as it reads it: its text by position in the shared table,
// its deleters sorted whatever order (or repeats) they were written in.
TEST(FileGraph, DecodeEncodedOrdersDeletersAndPlacesTexts) {
  struct Case {
    const char* what;
    cbor::Array dels;
    std::vector<Hash> want;
  };
  // Each list is given to two atoms below, one with text and one without, and both must end up
  // with the sorted list in want.
  const std::vector<Case> cases = {
      {"ascending", {hb(H(2)), hb(H(5)), hb(H(7))}, {H(2), H(5), H(7)}},
      {"descending", {hb(H(7)), hb(H(5)), hb(H(2))}, {H(2), H(5), H(7)}},
      {"out of order after an ascending run", {hb(H(2)), hb(H(7)), hb(H(5)), hb(H(6))}, {H(2), H(5), H(6), H(7)}},
      {"repeats inside and at the end", {hb(H(3)), hb(H(3)), hb(H(4)), hb(H(3))}, {H(3), H(4)}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    // Text-less atoms between texted ones, and a texted atom written twice (the later wins).
    Value v = graph_value({atom_value(H(1), 0, Value::bytes(to_bytes("zero\n"))), atom_value(H(1), 1, Value::null()),
                           atom_value(H(1), 2, Value::bytes(to_bytes("two\n")), c.dels),
                           atom_value(H(1), 3, Value::null(), c.dels), atom_value(H(1), 0, Value::bytes(to_bytes("again\n"))),
                           atom_value(H(1), 4, Value::bytes(to_bytes("")))},
                          {arr({Value::uint(0), vtx(H(1), 0)}), arr({vtx(H(1), 0), Value::uint(1)})});
    auto direct = FileGraph::decode_encoded(cbor::encode(v));
    ASSERT_TRUE(direct.has_value()) << c.what;
    auto tree = FileGraph::decode(v);
    ASSERT_TRUE(tree.has_value()) << c.what;
    // The value tree's decoder serves as the reference; the checks after this one look at the
    // places where a text could land on the wrong atom. Atom 2 takes the second text written and
    // atom 4 the fourth, so a text's position is not its atom's index.
    EXPECT_EQ(encoded(*direct), encoded(*tree)) << c.what;
    EXPECT_EQ(direct->atom(A(1, 2))->deleters, c.want) << c.what;
    EXPECT_EQ(direct->atom(A(1, 3))->deleters, c.want) << c.what;
    EXPECT_EQ(as_text(*direct->line_text(A(1, 0))), "again\n") << c.what;
    EXPECT_FALSE(direct->line_text(A(1, 1)).has_value()) << c.what;
    EXPECT_EQ(as_text(*direct->line_text(A(1, 2))), "two\n") << c.what;
    // Empty text is not the same as null: the atom has a text of size 0, whereas atom 1 has none
    // at all.
    ASSERT_TRUE(direct->line_text(A(1, 4)).has_value()) << c.what;
    EXPECT_EQ(direct->line_text(A(1, 4))->size(), 0u) << c.what;
    EXPECT_TRUE(direct->atom(A(1, 0))->text->lines.same_table(direct->atom(A(1, 4))->text->lines)) << c.what;
    EXPECT_EQ(direct->successors(Vertex::start())->size(), 1u) << c.what;
  }
}

// Makes one to four changes of one to three edits each. Anchors are drawn from every vertex so
// far, in either order, so edges may run backwards or form loops. Such a graph need not describe a
// readable file; it only has to survive encoding and decoding unchanged.
FileGraph random_graph(std::mt19937& rng) {
  FileGraph g;
  std::vector<Vertex> verts{Vertex::start(), Vertex::end()};
  int changes = 1 + static_cast<int>(rng() % 4);
  for (int c = 1; c <= changes; ++c) {
    std::uint32_t next = 0;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      if (rng() % 3 == 0) {
        // The change is one of 1 to c, never a later one, but the atoms named need not exist, so
        // atoms with deleters and no text occur too. With from at 3 and a length of 2 the range
        // covers atoms 3 and 4; a length of 0 covers nothing.
        AtomRange r{H(static_cast<std::uint8_t>(1 + rng() % c)), static_cast<std::uint32_t>(rng() % 4), 0};
        r.to = r.from + static_cast<std::uint32_t>(rng() % 3);
        g.delete_range(H(static_cast<std::uint8_t>(c)), r);
        continue;
      }
      std::vector<Bytes> lines;
      int n = static_cast<int>(rng() % 4);
      // Zero to three lines, about one in four without its newline. An insert of no lines adds an
      // edge and no atom.
      for (int k = 0; k < n; ++k) lines.push_back(to_bytes("l" + std::to_string(rng() % 5) + (rng() % 4 ? "\n" : "")));
      // These refer into verts, whose storage may move when the new vertices are pushed below, so
      // they may be used only before that.
      const Vertex& after = verts[rng() % verts.size()];
      const Vertex& before = verts[rng() % verts.size()];
      Lines l = Lines::from_slices(lines);
      g.insert_lines(H(static_cast<std::uint8_t>(c)), next, after, before, l);
      // The vertices must carry the numbers insert_lines gives the atoms, which count up from
      // next. If a change inserts two lines and then three, they are 0 and 1, then 2 to 4; without
      // moving next on, the second insert would reuse the ids of the first.
      for (std::uint32_t k = 0; k < l.len(); ++k) verts.push_back(V(static_cast<std::uint8_t>(c), next + k));
      next += static_cast<std::uint32_t>(l.len());
    }
  }
  return g;
}

TEST(FileGraph, EncodeDecodeEncodeIsByteIdentical) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    FileGraph g = random_graph(rng);
    Bytes first = encoded(g);
    Bytes direct;
    g.encode_to(direct);
    ASSERT_EQ(direct, first);
    auto back = cbor::decode(first);
    ASSERT_TRUE(back.has_value());
    auto g2 = FileGraph::decode(*back);
    ASSERT_TRUE(g2.has_value()) << g2.error().message;
    ASSERT_EQ(encoded(*g2), first) << round;
    FileGraph copy = *g2;  // copies keep the same content
    ASSERT_EQ(encoded(copy), first);
    auto g3 = FileGraph::decode_encoded(first);  // the same graph without the value tree
    ASSERT_TRUE(g3.has_value()) << g3.error().message;
    ASSERT_EQ(encoded(*g3), first) << round;
    // Its tables list their entries in the same order as the value tree's.
    ASSERT_EQ(g3->edges().size(), g2->edges().size());
    // Only the first iterator is tested against its end, so the check of equal sizes before the
    // loop has to stop the test when it fails. Equal encodings could not show a difference here,
    // because encoding sorts what the tables hold.
    for (auto a = g3->edges().begin(), b = g2->edges().begin(); a != g3->edges().end(); ++a, ++b) {
      ASSERT_EQ(a->first, b->first) << round;
      ASSERT_TRUE(std::equal(a->second.begin(), a->second.end(), b->second.begin(), b->second.end())) << round;
    }
    ASSERT_TRUE(std::equal(g3->atoms().begin(), g3->atoms().end(), g2->atoms().begin(), g2->atoms().end(),
                           [](const auto& x, const auto& y) { return x.first == y.first; }))
        << round;
    // Cut short or with a byte more, it is refused.
    EXPECT_FALSE(FileGraph::decode_encoded(ByteView(first).first(first.size() - 1)).has_value()) << round;
    Bytes longer = first;
    longer.push_back(0);
    EXPECT_FALSE(FileGraph::decode_encoded(longer).has_value()) << round;
  }
}

// The encoded form is read in place where each head is in its shortest form: at every width of
// argument (indexes, text lengths, list lengths) the graph is the value tree's, and a head in a
// longer form than it needs, or a vertex cut short, is refused as the general reader refuses it.
TEST(FileGraph, DecodeEncodedReadsEveryHeadWidthAsTheValueTree) {
  // The values stand on both sides of each point where a CBOR head grows: up to 23 the number sits
  // in the first byte, and beyond that it takes one, two or four bytes more.
  const std::uint64_t widths[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 4294967295ULL};
  cbor::Array atoms, edges;
  std::uint8_t c = 1;
  for (std::uint64_t i : widths) {
    // Text is capped at 70000 bytes, which still needs the four-byte length that follows 65535, so
    // the largest index does not ask for 4 GB of text.
    const std::size_t text = static_cast<std::size_t>(std::min<std::uint64_t>(i, 70000));
    cbor::Array dels;
    // At most 24 deleters, the first count that no longer fits in the head's first byte.
    for (std::uint64_t d = 0; d < std::min<std::uint64_t>(i, 24); ++d) dels.push_back(hb(H(static_cast<std::uint8_t>(100 + d))));
    atoms.push_back(atom_value(H(c), i, Value::bytes(Bytes(text, 'a')), std::move(dels)));
    // The neighbour just below i, or 1 when i is 0, so the two atoms of a change never share an
    // id. It is written after the higher index, which also gives the readers atoms that are out of
    // order.
    atoms.push_back(atom_value(H(c), i == 0 ? 1 : i - 1, Value::null()));
    edges.push_back(arr({Value::uint(0), vtx(H(c), i)}));
    edges.push_back(arr({vtx(H(c), i), Value::uint(1)}));
    ++c;
  }
  const Value v = graph_value(std::move(atoms), std::move(edges));
  auto tree = FileGraph::decode(v);
  ASSERT_TRUE(tree.has_value()) << tree.error().message;
  auto direct = FileGraph::decode_encoded(cbor::encode(v));
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(encoded(*direct), encoded(*tree));

  // One edge in bytes: [0, [hash, index]], the index's head given whole.
  auto one_edge = [](Bytes index_head) {
    // The bytes before the hash are the same in every case and only the index head differs, so a
    // case passes or fails on that head alone.
    Bytes b{0xa2, 0x00, 0x80, 0x01, 0x81, 0x82, 0x00, 0x82, 0x58, 0x20};
    append(b, H(7).view());
    append(b, index_head);
    return b;
  };
  // The two refusals of a long index have different reasons. The number 5 in two bytes is small
  // enough but not in its shortest form, while the eight-byte index is 2^32, in its shortest form
  // but too large for a u32.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"index in one byte", one_edge({0x17}), true},
      {"index in two bytes", one_edge({0x18, 0x18}), true},
      {"index in four bytes", one_edge({0x1a, 0xff, 0xff, 0xff, 0xff}), true},
      {"index longer than it needs", one_edge({0x18, 0x05}), false},
      {"index in eight bytes", one_edge({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}), false},
      {"index missing", one_edge({}), false},
      {"index cut short", one_edge({0x19, 0x01}), false},
      {"index not a number", one_edge({0x40}), false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto value = cbor::decode(k.bytes);
    auto read = FileGraph::decode_encoded(k.bytes);
    ASSERT_EQ(read.has_value(), k.ok) << (read ? "" : read.error().message);
    // A refused case ends here, since there is no graph to compare. The general reader's result is
    // looked at only for the accepted ones.
    if (!k.ok) continue;
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(encoded(*read), encoded(*FileGraph::decode(*value)));
  }
  // A hash one byte short is not read as a hash.
  Bytes short_hash{0xa2, 0x00, 0x80, 0x01, 0x81, 0x82, 0x00, 0x82, 0x58, 0x1f};
  // The head announces 31 bytes and 31 follow, then the index 0. Nothing is cut short, so the
  // refusal can only come from the hash having the wrong length.
  append(short_hash, ByteView(H(7).view()).first(31));
  short_hash.push_back(0x00);
  EXPECT_FALSE(FileGraph::decode_encoded(short_hash).has_value());
}

// An atom is read in place when it is in the shortest canonical form; any other shape of its
// fields is read (or refused) as the general reader does. Each case is one atom between two
// edges, held to the value tree: refused by both or read to the same atoms, texts and edges,
// listed in the same order.
TEST(FileGraph, DecodeEncodedReadsAtomsOfEveryShapeAsTheValueTree) {
  // The edges come after the atom, so a reader that stops at the wrong byte of the atom goes on to
  // misread them. They name index 5 whatever index the atom has; where a case gives the atom index
  // 24, they lead through a vertex that has no atom.
  auto graph = [](Bytes atom) {
    Bytes b{0xa2, 0x00, 0x81};
    append(b, atom);
    b.insert(b.end(), {0x01, 0x82, 0x82, 0x00, 0x82, 0x58, 0x20});
    append(b, H(1).view());
    b.push_back(0x05);
    b.insert(b.end(), {0x82, 0x82, 0x58, 0x20});
    append(b, H(1).view());
    b.insert(b.end(), {0x05, 0x01});
    return b;
  };
  // Each field is passed as raw bytes so that a case can spoil just one of them. Without an
  // explicit deleters_head, the head is made to match the list.
  auto atom = [](Bytes index_head, Bytes text, std::vector<Bytes> deleters, Bytes deleters_head = {}) {
    Bytes b{0x84, 0x58, 0x20};
    append(b, H(1).view());
    append(b, index_head);
    append(b, text);
    // The count is added to the first byte of an array head, which is right for up to 23 deleters.
    // A case with more has to pass its own head.
    if (deleters_head.empty()) deleters_head.push_back(static_cast<std::uint8_t>(0x80 + deleters.size()));
    append(b, deleters_head);
    for (const Bytes& d : deleters) append(b, d);
    return b;
  };
  auto del = [](std::uint8_t n) {
    Bytes b{0x58, 0x20};
    append(b, H(n).view());
    return b;
  };
  const Bytes text{0x42, 'a', '\n'};
  // The last case changes byte 3, the atom's own head, because graph puts three bytes before the
  // atom. It then announces three fields while four are still written.
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"text, no deleters", graph(atom({0x05}, text, {})), true},
      {"null text", graph(atom({0x05}, {0xf6}, {})), true},
      {"empty text", graph(atom({0x05}, {0x40}, {})), true},
      {"index in two bytes", graph(atom({0x18, 0x18}, text, {})), true},
      {"text of 24 bytes", graph(atom({0x05}, [] { Bytes t{0x58, 24}; t.resize(26, 'x'); return t; }(), {})), true},
      {"deleters ascending", graph(atom({0x05}, text, {del(2), del(3)})), true},
      {"deleters descending", graph(atom({0x05}, text, {del(3), del(2)})), true},
      {"deleters repeated", graph(atom({0x05}, text, {del(2), del(2)})), true},
      {"index longer than it needs", graph(atom({0x18, 0x05}, text, {})), false},
      {"index in eight bytes", graph(atom({0x1b, 0, 0, 0, 0, 0, 0, 0, 5}, text, {})), false},
      {"text head longer than it needs", graph(atom({0x05}, {0x58, 0x02, 'a', '\n'}, {})), false},
      {"text not bytes", graph(atom({0x05}, {0x62, 'a', '\n'}, {})), false},
      {"deleters head longer than it needs", graph(atom({0x05}, text, {del(2)}, {0x98, 0x01})), false},
      {"more deleters told than written", graph(atom({0x05}, text, {del(2)}, {0x82})), false},
      {"deleter one byte short", graph(atom({0x05}, text, {[] { Bytes d{0x58, 0x1f}; d.resize(33, 7); return d; }()})),
       false},
      {"atom of three fields", [&] { Bytes b = graph(atom({0x05}, text, {})); b[3] = 0x83; return b; }(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto value = cbor::decode(c.bytes);
    // Bytes that are not canonical CBOR give no Value to decode. The CBOR error is turned into a
    // failed graph result, so that a refusal at either stage counts as the value tree's refusal.
    auto tree = value ? FileGraph::decode(*value)
                      : objects::ObjResult<FileGraph>(std::unexpected(ObjectError::from_cbor(value.error())));
    auto read = FileGraph::decode_encoded(c.bytes);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    ASSERT_EQ(tree.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(encoded(*read), encoded(*tree));
    ASSERT_EQ(read->atoms().size(), tree->atoms().size());
    // Walks both tables in their own order, which the comparison of encodings above cannot see.
    // The sizes are asserted first because only one of the iterators is tested against its end.
    for (auto a = read->atoms().begin(), b = tree->atoms().begin(); a != read->atoms().end(); ++a, ++b) {
      EXPECT_EQ(a->first, b->first);
      EXPECT_EQ(a->second.deleters, b->second.deleters);
      ASSERT_EQ(a->second.text.has_value(), b->second.text.has_value());
      if (a->second.text) {
        EXPECT_EQ(as_text(a->second.text->text()), as_text(b->second.text->text()));
      }
    }
    ASSERT_EQ(read->edges().size(), tree->edges().size());
    for (auto a = read->edges().begin(), b = tree->edges().begin(); a != read->edges().end(); ++a, ++b) {
      EXPECT_EQ(a->first, b->first);
      EXPECT_TRUE(std::equal(a->second.begin(), a->second.end(), b->second.begin(), b->second.end()));
    }
  }
}

// The encoder sorts by ranks of the change hashes; the bytes must list atoms and edges in the
// order of the ids themselves. Hashes here differ only in their last byte, only in their first,
// or in both, are inserted in no particular order, and take indexes of every encoded width.
TEST(FileGraph, EncodingListsAtomsAndEdgesInIdOrder) {
  // Four first bytes by four last bytes make sixteen hashes. 0x7f and 0x80 lie on either side of
  // the sign bit, so comparing bytes as signed numbers would put them in the wrong order.
  std::vector<Hash> changes;
  for (std::uint8_t first : {0x00, 0x7f, 0x80, 0xff})
    for (std::uint8_t last : {0x00, 0x01, 0xfe, 0xff}) {
      Hash h;
      h.bytes.fill(0x33);
      h.bytes[0] = first;
      h.bytes[31] = last;
      changes.push_back(h);
    }
  const std::uint32_t kLast = 0xffffffffu;
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(changes.begin(), changes.end(), rng);
    FileGraph g;
    std::vector<Vertex> verts{Vertex::start(), Vertex::end()};
    for (const Hash& c : changes) {
      // Every width an index head can take, up to the largest index an insert of two can have.
      const std::uint32_t widths[] = {0, 22, 254, 65534, kLast - 1};  // heads of 1, 1 and 2, 2 and 3, 3 and 5 bytes
      // Two inserts of each change, the later lines first, so that its atoms are held out of order.
      const std::size_t at = 1 + rng() % (std::size(widths) - 1);
      // The second index comes from an earlier place in widths than the first, and neighbours
      // there are at least 22 apart, so the two pairs of lines never overlap. With at = 1 the
      // atoms are 22 and 23, then 0 and 1. At the top end, kLast - 1 leaves room for exactly two
      // atoms.
      const std::uint32_t first = widths[at], second = widths[rng() % at];
      for (std::uint32_t index : {first, second}) {
        const Vertex after = verts[rng() % verts.size()];
        const Vertex before = verts[rng() % verts.size()];
        g.insert_lines(c, index, after, before, L({"x\n", "y\n"}));
        verts.push_back(Vertex::at(c, index));
        verts.push_back(Vertex::at(c, index + 1));
        // Deletes an atom inserted just above, so it adds a deleter but no atom, and the count of
        // four atoms per change checked below still holds.
        if (rng() % 3 == 0) g.delete_range(changes[rng() % changes.size()], AtomRange{c, index, index + 1});
      }
    }
    Bytes direct;
    g.encode_to(direct);
    auto decoded = cbor::decode(direct);  // only canonical bytes decode
    ASSERT_TRUE(decoded.has_value()) << round;
    const Value& v = *decoded;
    EXPECT_EQ(cbor::encode(v), direct) << round;
    std::vector<AtomId> atoms;
    for (const Value& a : v.as_map().at(0).as_array()) {
      Hash h;
      std::copy_n(a.as_array()[0].as_bytes().begin(), 32, h.bytes.begin());
      atoms.push_back(AtomId{h, static_cast<std::uint32_t>(a.as_array()[1].as_uint())});
    }
    ASSERT_EQ(atoms.size(), 4 * changes.size());
    // Looks for neighbours where the left is greater than or equal to the right. Finding none
    // means the ids strictly ascend, which rules out repeats as well as a wrong order.
    EXPECT_TRUE(std::adjacent_find(atoms.begin(), atoms.end(), std::greater_equal<>()) == atoms.end()) << round;
    auto vertex_of = [](const Value& x) {
      if (x.is_uint()) return x.as_uint() == 0 ? Vertex::start() : Vertex::end();
      Hash h;
      std::copy_n(x.as_array()[0].as_bytes().begin(), 32, h.bytes.begin());
      return Vertex::at(h, static_cast<std::uint32_t>(x.as_array()[1].as_uint()));
    };
    std::vector<std::pair<Vertex, Vertex>> edges;
    for (const Value& e : v.as_map().at(1).as_array())
      edges.emplace_back(vertex_of(e.as_array()[0]), vertex_of(e.as_array()[1]));
    // Each insert links its own two lines, so there are at least 32 edges for 16 changes. This
    // keeps the order check below from passing on a list that is nearly empty.
    ASSERT_GT(edges.size(), changes.size());
    EXPECT_TRUE(edges.front().first.is_start()) << round;
    EXPECT_TRUE(std::adjacent_find(edges.begin(), edges.end(), std::greater_equal<>()) == edges.end()) << round;
  }
}

TEST(FileGraph, InsertsNumberAtomsAndEmptyInsertAddsOneEdge) {
  FileGraph g;
  // The returned vertex is the last line inserted, so a caller can go on inserting after it.
  Vertex last = g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n"}));
  EXPECT_EQ(last, V(1, 1));
  FileGraph before = g;
  // With no lines there is no last line to return, so the after anchor comes back instead.
  EXPECT_EQ(g.insert_lines(H(2), 0, V(1, 0), V(1, 1), Lines::empty()), V(1, 0));
  EXPECT_EQ(g.atoms().size(), 2u);
  EXPECT_TRUE(g.successors(V(1, 0))->contains(V(1, 1)));
  EXPECT_EQ(g.successors(V(1, 0))->size(), 1u);  // the edge was there already

  FileGraph f, other;
  // Hash::zero() in an anchor means the change being applied, and line numbers run on from one
  // edit to the next. The first insert takes 0 to 2 and the second 3 and 4, so the anchor at index
  // 2 is the line "z".
  std::vector<Edit> edits{Edit::insert({}, Vertex::start(), Vertex::end(), L({"x\n", "y\n", "z\n"})),
                          Edit::insert({}, Vertex::at(Hash::zero(), 2), Vertex::end(), L({"u\n", "v\n"}))};
  f.apply_edits(H(5), edits);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_NE(f.atom(A(5, i)), nullptr) << i;
  EXPECT_TRUE(f.successors(V(5, 2))->contains(V(5, 3)));  // self-reference resolved
  other.apply_edits(H(5), std::span<const Edit>(edits).subspan(0, 1));
  EXPECT_NE(other.atom(A(5, 0)), nullptr);  // another file starts again at 0
}

TEST(FileGraph, DeleteOfUnknownAtomAndReinsertionKeepDeleters) {
  FileGraph g;
  // Ranges leave out their end: [3, 5) makes atoms 3 and 4, and the empty range after it makes
  // none, hence two atoms.
  g.delete_range(H(2), AtomRange{H(1), 3, 5});
  g.delete_range(H(2), AtomRange{H(1), 7, 7});  // empty range
  ASSERT_EQ(g.atoms().size(), 2u);
  const Atom* a = g.atom(A(1, 3));
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->text.has_value());
  EXPECT_EQ(a->deleters, std::vector<Hash>{H(2)});
  // The insert arrives later (a peer's change applied out of order): the text fills in.
  g.insert_lines(H(1), 3, Vertex::start(), Vertex::end(), L({"d\n", "e\n", "f\n"}));
  EXPECT_EQ(as_text(*g.line_text(A(1, 3))), "d\n");
  EXPECT_EQ(g.atom(A(1, 3))->deleters, std::vector<Hash>{H(2)});
  EXPECT_FALSE(g.atom(A(1, 4))->alive());
  EXPECT_TRUE(g.atom(A(1, 5))->alive());
}

TEST(FileGraph, DeleteRangesNameOnlyAtomsThatCanExist) {
  // A range read from a peer's change may be [0, 2^32): it marks the atoms present and makes
  // no others, by either way in, whether or not the graph knows the named change.
  constexpr std::uint32_t kAll = 0xffffffffu;
  struct RangeCase {
    const char* name;
    AtomRange range;
    bool through_edits;
    std::size_t atoms_after;
    // Counted over the three lines of change 1 only. A range over change 7 therefore gives 0 here,
    // even where it adds atoms to the graph.
    std::size_t deleted;  // atoms of change 1 that gain the deleter
  };
  std::vector<RangeCase> cases = {
      {"whole range of a known change", AtomRange{H(1), 0, kAll}, false, 3, 3},
      {"whole range through the edits", AtomRange{H(1), 0, kAll}, true, 3, 3},
      {"tail of a known change", AtomRange{H(1), 1, kAll}, true, 3, 2},
      {"whole range of an unknown change", AtomRange{H(7), 0, kAll}, false, 3, 0},
      {"unknown change through the edits", AtomRange{H(7), 0, kAll}, true, 3, 0},
      {"a few unseen atoms are still kept", AtomRange{H(7), 0, 4}, true, 7, 0},
  };
  // In the last case four unseen atoms of change 7 join the three lines, which gives seven. The
  // huge ranges leave the count at three, so a range's length alone cannot make the graph grow
  // without bound.
  for (const auto& c : cases) {
    FileGraph g;
    g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
    if (c.through_edits) {
      std::vector<Edit> edits = {Edit::remove({}, {c.range})};
      g.apply_edits(H(2), edits);
    } else {
      g.delete_range(H(2), c.range);
    }
    EXPECT_EQ(g.atoms().size(), c.atoms_after) << c.name;
    std::size_t deleted = 0;
    for (std::uint32_t i = 0; i < 3; ++i) deleted += g.atom(A(1, i))->alive() ? 0 : 1;
    EXPECT_EQ(deleted, c.deleted) << c.name;
  }
}

TEST(FileGraph, EditsDropTheKeptOrder) {
  FileGraph g;
  g.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{}, std::vector<AtomId>{}, true));
  FileGraph copy = g;
  EXPECT_EQ(copy.kept(), g.kept());  // shared with copies
  // A direct insert or delete drops the kept order of the graph it is called on and leaves the
  // copy's handle alone. Only apply_edits, tested below, tries to carry the order forward.
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n"}));
  EXPECT_EQ(g.kept(), nullptr);
  EXPECT_NE(copy.kept(), nullptr);
  copy.delete_range(H(2), AtomRange{H(1), 0, 1});
  EXPECT_EQ(copy.kept(), nullptr);
}

// Kept-order patching: a base of three lines a b c with a verified kept order.
struct KeptCase {
  const char* what;
  std::vector<Edit> edits;  // of change 9
  // Whether a kept order is still there after the edits; when false, the two lists below are not
  // looked at.
  bool kept;
  std::vector<AtomId> order;
  // Atoms the edits took out of the order. While there are such atoms, the patched order counts as
  // unverified.
  std::vector<AtomId> to_check;
};

TEST(FileGraph, ApplyEditsPatchesTheKeptOrder) {
  const NodeId n{};
  auto ins = [&](Vertex after, Vertex before, std::initializer_list<std::string> l) {
    return Edit::insert(n, after, before, L(l));
  };
  auto del = [&](std::uint8_t c, std::uint32_t from, std::uint32_t to) {
    return Edit::remove(n, {AtomRange{H(c), from, to}});
  };
  const Vertex self0 = Vertex::at(Hash::zero(), 0);
  // An insert is patched in where its anchors are neighbours in the order. In "delete b, insert
  // over it", b leaves a b c and goes to to_check, a and c become neighbours, and the new line
  // lands between them as a x c. Where a case expects false, the order is dropped as a whole and
  // not partly patched.
  KeptCase cases[] = {
      {"insert between neighbours", {ins(V(1, 0), V(1, 1), {"x\n"})}, true, {A(1, 0), A(9, 0), A(1, 1), A(1, 2)}, {}},
      {"delete b, insert over it",
       {del(1, 1, 2), ins(V(1, 0), V(1, 2), {"x\n"})},
       true,
       {A(1, 0), A(9, 0), A(1, 2)},
       {A(1, 1)}},
      {"anchors not neighbours", {ins(V(1, 1), V(1, 0), {"x\n"})}, false, {}, {}},
      {"two inserts in one gap", {ins(V(1, 0), V(1, 1), {"x\n"}), ins(V(1, 0), V(1, 1), {"y\n"})}, false, {}, {}},
      {"inserts and deletes its own line", {ins(V(1, 0), V(1, 1), {"x\n"}), Edit::remove(n, {AtomRange{{}, 0, 1}})},
       false, {}, {}},
      {"anchored on its own new line", {ins(V(1, 0), V(1, 1), {"x\n"}), ins(self0, V(1, 1), {"y\n"})}, false, {}, {}},
      {"insert at the top", {ins(Vertex::start(), V(1, 0), {"x\n", "y\n"})}, true,
       {A(9, 0), A(9, 1), A(1, 0), A(1, 1), A(1, 2)}, {}},
      {"insert at the bottom", {ins(V(1, 2), Vertex::end(), {"x\n"})}, true, {A(1, 0), A(1, 1), A(1, 2), A(9, 0)}, {}},
      {"two gaps apart", {ins(Vertex::start(), V(1, 0), {"x\n"}), ins(V(1, 2), Vertex::end(), {"y\n"})}, true,
       {A(9, 0), A(1, 0), A(1, 1), A(1, 2), A(9, 1)}, {}},
      {"two gaps with only deleted lines between",
       {del(1, 1, 2), ins(V(1, 0), V(1, 1), {"x\n"}), ins(V(1, 1), V(1, 2), {"y\n"})}, false, {}, {}},
      {"delete only", {del(1, 0, 2)}, true, {A(1, 2)}, {A(1, 0), A(1, 1)}},
      {"anchor outside the order", {ins(V(7, 0), V(1, 0), {"x\n"})}, false, {}, {}},
  };
  for (const auto& c : cases) {
    FileGraph g;
    g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
    g.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{A(1, 0), A(1, 1), A(1, 2)},
                                                 std::vector<AtomId>{}, true));
    g.apply_edits(H(9), c.edits);
    KeptHandle k = g.kept();
    ASSERT_EQ(k != nullptr, c.kept) << c.what;
    if (!k) continue;
    EXPECT_EQ(k->order, c.order) << c.what;
    EXPECT_EQ(k->to_check, c.to_check) << c.what;
    EXPECT_EQ(k->verified.load(), c.to_check.empty()) << c.what;
  }
}

TEST(FileGraph, UnverifiedToCheckCarriesOver) {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
  g.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{A(1, 0), A(1, 2)}, std::vector<AtomId>{A(1, 1)},
                                               false));
  // The insert after c fits the order and deletes nothing, so it adds nothing to check. The atom
  // already waiting must still be carried over, and the order must not turn verified merely
  // because this edit was harmless.
  std::vector<Edit> e{Edit::insert({}, V(1, 2), Vertex::end(), L({"z\n"}))};
  g.apply_edits(H(9), e);
  ASSERT_NE(g.kept(), nullptr);
  EXPECT_EQ(g.kept()->to_check, std::vector<AtomId>{A(1, 1)});
  EXPECT_FALSE(g.kept()->verified.load());
  // Without a kept order before, apply_edits leaves none.
  FileGraph h;
  h.apply_edits(H(9), e);
  EXPECT_EQ(h.kept(), nullptr);
}

TEST(FileGraph, AtomsBetweenAndDeletersOf) {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
  g.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"p\n"}));
  g.insert_lines(H(3), 0, V(1, 0), V(1, 1), L({"q\n"}));
  g.delete_range(H(4), AtomRange{H(1), 1, 2});
  EXPECT_EQ(g.atoms_between(A(1, 0), A(1, 0)), std::vector<AtomId>{A(1, 0)});
  // Both ends are included, and the result is in id order, not reading order: the end line (1, 1)
  // comes before the lines of changes 2 and 3 that lie between.
  EXPECT_EQ(g.atoms_between(A(1, 0), A(1, 1)), (std::vector<AtomId>{A(1, 0), A(1, 1), A(2, 0), A(3, 0)}));
  // Going against the edges, or to an atom the graph does not hold, gives an empty list and no
  // error.
  EXPECT_TRUE(g.atoms_between(A(1, 2), A(1, 0)).empty());
  EXPECT_TRUE(g.atoms_between(A(1, 0), A(8, 0)).empty());
  // An atom's own change counts along with its deleters: (1, 1) gives 1 and 4, and (2, 0) gives 2.
  // An atom the graph does not know still gives its own change, as the next check shows.
  EXPECT_EQ(g.deleters_of(std::vector<AtomId>{A(1, 1), A(2, 0)}), (std::vector<Hash>{H(1), H(2), H(4)}));
  EXPECT_EQ(g.deleters_of(std::vector<AtomId>{A(7, 3)}), std::vector<Hash>{H(7)});
}

// A long file inserted whole, or decoded, has room for the small edits that follow: the first of
// them leaves every atom and edge where it was instead of moving the tables into ones twice the
// size. The graph is the same either way.
TEST(FileGraph, LongFileTakesASmallEditInPlace) {
  std::vector<Bytes> lines;
  for (int i = 0; i < 20000; ++i) lines.push_back(to_bytes("line " + std::to_string(i) + "\n"));
  FileGraph inserted;
  inserted.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), Lines::from_slices(lines));
  // Hides the helper function of the same name for the rest of this test.
  Bytes encoded;
  inserted.encode_to(encoded);
  auto decoded = FileGraph::decode_encoded(encoded);
  ASSERT_TRUE(decoded);
  for (FileGraph* g : {&inserted, &*decoded}) {
    // The addresses of the first entries stand for the tables: had a table moved to larger
    // storage, its first entry would lie elsewhere.
    const auto* atoms_at = &*g->atoms().begin();
    const auto* edges_at = &*g->edges().begin();
    g->insert_lines(H(2), 0, V(1, 19999), Vertex::end(), L({"appended\n"}));
    g->delete_range(H(3), AtomRange{H(1), 5, 6});
    g->insert_lines(H(3), 0, V(1, 4), V(1, 6), L({"changed\n"}));
    EXPECT_EQ(&*g->atoms().begin(), atoms_at);
    EXPECT_EQ(&*g->edges().begin(), edges_at);
    // Two lines were inserted. The deleted one is only marked and stays in the table, so 20000
    // becomes 20002.
    EXPECT_EQ(g->atoms().size(), 20002u);
  }
  Bytes a, b;
  inserted.encode_to(a);
  decoded->encode_to(b);
  EXPECT_EQ(a, b);
}

TEST(SuccessorSet, KeepsVertexOrderWithoutDuplicates) {
  SuccessorSet s;
  // insert tells whether the vertex was new; a repeat returns false and leaves the set as it was.
  EXPECT_TRUE(s.insert(Vertex::end()));
  EXPECT_FALSE(s.insert(Vertex::end()));
  EXPECT_TRUE(s.insert(V(2, 0)));
  EXPECT_TRUE(s.insert(V(1, 5)));
  EXPECT_TRUE(s.insert(Vertex::start()));
  EXPECT_FALSE(s.insert(V(1, 5)));
  std::vector<Vertex> got(s.begin(), s.end());
  EXPECT_EQ(got, (std::vector<Vertex>{Vertex::start(), V(1, 5), V(2, 0), Vertex::end()}));
}

// A set of each size, copied, moved and assigned both ways, keeps its successors in order,
// and what a move leaves is an empty set that takes successors again.
TEST(SuccessorSet, CopiesAndMovesAtEverySize) {
  const std::vector<Vertex> scrambled{V(3, 1), Vertex::end(), V(1, 7), Vertex::start(), V(2, 0), V(1, 2)};
  for (std::size_t n = 0; n <= scrambled.size(); ++n) {
    SCOPED_TRACE(n);
    SuccessorSet s;
    for (std::size_t i = 0; i < n; ++i) EXPECT_TRUE(s.insert(scrambled[i]));
    std::vector<Vertex> want(scrambled.begin(), scrambled.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(want.begin(), want.end());
    const auto items = [](const SuccessorSet& x) { return std::vector<Vertex>(x.begin(), x.end()); };
    EXPECT_EQ(items(s), want);
    EXPECT_EQ(s.size(), n);

    SuccessorSet copied(s);
    EXPECT_EQ(items(copied), want);
    SuccessorSet assigned;
    // The target starts with two vertices of its own, so an assignment that merged instead of
    // replacing would show up.
    EXPECT_TRUE(assigned.insert(V(9, 9)));
    EXPECT_TRUE(assigned.insert(V(8, 8)));
    assigned = s;
    EXPECT_EQ(items(assigned), want);
    // Assigns the set to itself through a reference. An assignment that cleared the target before
    // copying would lose the contents here.
    const SuccessorSet& same = assigned;
    assigned = same;
    EXPECT_EQ(items(assigned), want);

    SuccessorSet moved(std::move(copied));
    EXPECT_EQ(items(moved), want);
    // This type promises more than the standard library asks of its moved-from containers: the
    // source is empty and can be filled again at once, so reading it here is intended.
    EXPECT_TRUE(copied.empty());
    EXPECT_TRUE(copied.insert(V(5, 5)));
    EXPECT_EQ(items(copied), std::vector<Vertex>{V(5, 5)});
    SuccessorSet move_assigned;
    EXPECT_TRUE(move_assigned.insert(V(7, 7)));
    move_assigned = std::move(moved);
    EXPECT_EQ(items(move_assigned), want);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.begin(), moved.end());

    // The original is untouched by all of it, and still grows in order.
    EXPECT_EQ(items(s), want);
    for (const Vertex& v : want) {
      EXPECT_TRUE(s.contains(v));
      EXPECT_FALSE(s.insert(v));
    }
    EXPECT_FALSE(s.contains(V(4, 4)));
    EXPECT_TRUE(s.insert(V(4, 4)));
    // The expected list is kept sorted by inserting at the lower bound, the place where the set
    // itself must put the new vertex.
    want.insert(std::lower_bound(want.begin(), want.end(), V(4, 4)), V(4, 4));
    EXPECT_EQ(items(s), want);
  }
}

TEST(SeededHasher, FeedsWordsAsSpecified) {
  SeededHasher a, b;
  // Both hashers are given the same state, so the results depend only on the words fed and not on
  // what a new hasher starts with.
  a.h = b.h = 0;
  a.write(A(1, 3));
  b.write_word(32);
  Hash h = H(1);
  for (int i = 0; i < 4; ++i) {
    // The hash goes in as four words of eight bytes, copied in the machine's own byte order. With
    // the word before them and the one holding index 3 after them, one atom id feeds six words,
    // and a change in their order or number would change the result.
    std::uint64_t w;
    std::memcpy(&w, h.bytes.data() + 8 * i, 8);
    b.write_word(w);
  }
  b.write_word(3 + (1ULL << 32));
  EXPECT_EQ(a.finish(), b.finish());
  SeededHasher z;
  z.h = 0;
  z.write_word(0);
  EXPECT_EQ(z.h, 0u);  // rotl(0 * k, 31)
  EXPECT_EQ(z.finish(), 0u);
}

}  // namespace
}  // namespace vek
