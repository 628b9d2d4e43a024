#include "core/graph/order.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;
using graph::OrderPath;

std::vector<Section> order(const FileGraph& g, const AncestryOracle& o, OrderPath expected_path) {
  OrderPath path{};
  auto s = graph::order(g, o, &path);
  EXPECT_EQ(static_cast<int>(path), static_cast<int>(expected_path));
  return s;
}

// A seeded xorshift: the generated cases are the same on every run. `next(n)` is below n.
struct Seeded {
  std::uint32_t x;
  std::uint32_t operator()(std::uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  }
};

// An edge between two of `atoms` picked by `next` (maybe the same one twice: a loop).
void add_edge_among(FileGraph& g, const std::vector<AtomId>& atoms, Seeded& next) {
  const AtomId from = atoms[next(static_cast<std::uint32_t>(atoms.size()))];
  const AtomId to = atoms[next(static_cast<std::uint32_t>(atoms.size()))];
  g.add_edge(Vertex{Vertex::Tag::Atom, from}, Vertex{Vertex::Tag::Atom, to});
}

// Orders a copy of `g` without its kept order, expecting the general ordering's `sections`;
// the path the ordering took.
OrderPath order_as_general(const FileGraph& g, const AncestryOracle& o, const std::vector<Section>& sections,
                           std::uint32_t seed) {
  FileGraph fresh = g;
  fresh.set_kept_order(nullptr);
  OrderPath path{};
  EXPECT_EQ(graph::order(fresh, o, &path), sections) << "seed " << seed;
  return path;
}

// The base of most cases: change 1 inserted a, b (and c when asked) into an empty file.
FileGraph base(std::initializer_list<std::string> lines = {"a\n", "b\n"}) {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L(lines));
  return g;
}

TEST(GraphOrder, NewGraphIsAnEmptyChain) {
  Oracle o;
  FileGraph g;
  EXPECT_TRUE(order(g, o, OrderPath::Chain).empty());
  EXPECT_EQ(g.kept(), nullptr);
}

TEST(GraphOrder, ThreeInsertedLinesAreAChainThenDeletingOneUsesSingleOrderThenKept) {
  Oracle o;
  FileGraph g = base({"a\n", "b\n", "c\n"});
  EXPECT_EQ(order(g, o, OrderPath::Chain), (std::vector{RunOf({A(1, 0), A(1, 1), A(1, 2)})}));
  EXPECT_EQ(g.kept(), nullptr);
  g.delete_range(H(2), AtomRange{H(1), 1, 2});
  o.depends(2, 1);
  const std::vector expect{RunOf({A(1, 0), A(1, 2)})};
  EXPECT_EQ(order(g, o, OrderPath::SingleOrder), expect);
  ASSERT_NE(g.kept(), nullptr);
  EXPECT_TRUE(g.kept()->verified.load());
  EXPECT_EQ(order(g, o, OrderPath::KeptOrder), expect);
}

TEST(GraphOrder, TextlessAtomIsBridged) {
  Oracle o;
  FileGraph g = FileGraph::bare();
  g.insert_lines(H(1), 0, Vertex::start(), V(5, 0), L({"a\n"}));
  g.insert_lines(H(1), 1, V(5, 0), Vertex::end(), L({"b\n"}));
  g.delete_range(H(2), AtomRange{H(5), 0, 1});  // t exists only as a deleted, text-less atom
  EXPECT_EQ(order(g, o, OrderPath::SingleOrder), (std::vector{RunOf({A(1, 0), A(1, 1)})}));
}

TEST(GraphOrder, ConcurrentInsertsConflictInHashOrder) {
  for (int sides : {2, 3}) {
    Oracle o;
    FileGraph g = base();
    for (int c = 0; c < sides; ++c) {
      // Inserted in reverse so that the result cannot follow insertion order.
      std::uint8_t ch = static_cast<std::uint8_t>(2 + sides - 1 - c);
      g.insert_lines(H(ch), 0, V(1, 0), V(1, 1), L({"x" + std::to_string(ch) + "\n"}));
      o.depends(ch, 1);
    }
    std::vector<std::vector<AtomId>> expect_sides;
    for (int c = 0; c < sides; ++c) expect_sides.push_back({A(static_cast<std::uint8_t>(2 + c), 0)});
    EXPECT_EQ(order(g, o, OrderPath::General),
              (std::vector{RunOf({A(1, 0)}), Conflict(expect_sides), RunOf({A(1, 1)})}));
    EXPECT_EQ(g.kept(), nullptr);
  }
}

TEST(GraphOrder, DeleteConflictWithConcurrentInsertAfterTheDeletedLine) {
  Oracle o;
  FileGraph g = base();
  g.delete_range(H(2), AtomRange{H(1), 1, 2});  // X deletes b
  g.insert_lines(H(3), 0, V(1, 1), Vertex::end(), L({"c\n"}));  // Y knew b, not X
  o.depends(2, 1);
  o.depends(3, 1);
  EXPECT_EQ(order(g, o, OrderPath::General), (std::vector{RunOf({A(1, 0)}), DelConflict({A(1, 1)}, {A(3, 0)})}));
  // When Y knew of the deletion there is no conflict.
  Oracle knew = o;
  knew.depends(3, 2);
  EXPECT_EQ(order(g, knew, OrderPath::SingleOrder), (std::vector{RunOf({A(1, 0), A(3, 0)})}));
}

TEST(GraphOrder, DeleteConflictThenBranching) {
  Oracle o;
  FileGraph g = base();
  g.delete_range(H(2), AtomRange{H(1), 1, 2});
  g.insert_lines(H(4), 0, V(1, 1), Vertex::end(), L({"z\n"}));
  g.insert_lines(H(3), 0, V(1, 1), Vertex::end(), L({"y\n"}));
  for (int c : {2, 3, 4}) o.depends(static_cast<std::uint8_t>(c), 1);
  EXPECT_EQ(order(g, o, OrderPath::General),
            (std::vector{RunOf({A(1, 0)}), DelConflict({A(1, 1)}, {}), Conflict({{A(3, 0)}, {A(4, 0)}})}));
}

TEST(GraphOrder, OnlyTheLastDeletedLineBeforeTheInsertIsNeeded) {
  Oracle o;
  FileGraph g = base({"a\n", "b1\n", "b2\n", "e\n"});
  g.delete_range(H(2), AtomRange{H(1), 1, 3});                            // X deletes b1 b2
  g.insert_lines(H(3), 0, V(1, 2), V(1, 3), L({"y1\n", "y2\n"}));         // Y unaware of X
  g.insert_lines(H(4), 0, V(3, 1), V(1, 3), L({"z\n"}));                  // Z after Y
  o.depends(2, 1);
  o.depends(3, 1);
  o.depends(4, 3);
  EXPECT_EQ(order(g, o, OrderPath::General),
            (std::vector{RunOf({A(1, 0)}), DelConflict({A(1, 2)}, {A(3, 0), A(3, 1)}), RunOf({A(4, 0), A(1, 3)})}));
}

TEST(GraphOrder, SidesOfOnlyNeededAtomsFoldIntoARun) {
  // After a: a deleted line d (by X) followed concurrently by Y's line, beside Z's line. The
  // side holding only d is dropped, so only Z's side remains and becomes a run.
  Oracle o;
  FileGraph g = base();
  g.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"d\n"}));
  g.insert_lines(H(5), 0, V(1, 0), V(1, 1), L({"z\n"}));
  g.delete_range(H(3), AtomRange{H(2), 0, 1});
  g.insert_lines(H(4), 0, V(2, 0), V(1, 1), L({"y\n"}));
  o.depends(2, 1);
  o.depends(5, 1);
  o.depends(3, 2);
  o.depends(4, 2);
  auto s = order(g, o, OrderPath::General);
  // d's branch carries y as well, so that side keeps y: [y] and [z] conflict.
  EXPECT_EQ(s, (std::vector{RunOf({A(1, 0)}), Conflict({{A(4, 0)}, {A(5, 0)}}), RunOf({A(1, 1)})}));

  // Without y, d is not needed and disappears; z alone is a plain run through single order.
  FileGraph h = base();
  h.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"d\n"}));
  h.insert_lines(H(5), 0, V(1, 0), V(1, 1), L({"z\n"}));
  h.delete_range(H(3), AtomRange{H(2), 0, 1});
  EXPECT_EQ(order(h, o, OrderPath::SingleOrder), (std::vector{RunOf({A(1, 0), A(5, 0), A(1, 1)})}));
}

TEST(GraphOrder, NeededOnlySideIsDropped) {
  // Two branches after a: p's line (deleted by X, needed because q2 follows it concurrently)
  // and q's line. The branch of p: p (needed) then r; q's branch: q. r joins nothing.
  Oracle o;
  FileGraph g = FileGraph::bare();
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n"}));
  g.insert_lines(H(2), 0, V(1, 0), Vertex::end(), L({"p\n"}));
  g.insert_lines(H(3), 0, V(1, 0), Vertex::end(), L({"q\n"}));
  g.delete_range(H(4), AtomRange{H(2), 0, 1});
  o.depends(2, 1);
  o.depends(3, 1);
  o.depends(4, 2);
  // p is deleted and nothing follows it but End: not needed, so no conflict remains.
  EXPECT_EQ(order(g, o, OrderPath::SingleOrder), (std::vector{RunOf({A(1, 0), A(3, 0)})}));
}

TEST(GraphOrder, TwoSidesMeetWhileAThirdIsOpen) {
  // After a: p1 and q1 both lead to m; r runs alongside to b. m joins p and q, but r is still
  // ready, so m carries on as a further side and the conflict closes at b.
  Oracle o;
  FileGraph g = base();
  g.insert_lines(H(2), 0, V(1, 0), V(9, 0), L({"p\n"}));
  g.insert_lines(H(3), 0, V(1, 0), V(9, 0), L({"q\n"}));
  g.insert_lines(H(9), 0, V(2, 0), V(1, 1), L({"m\n"}));
  g.add_edge(V(3, 0), V(9, 0));
  g.insert_lines(H(4), 0, V(1, 0), V(1, 1), L({"r1\n", "r2\n"}));
  auto s = order(g, o, OrderPath::General);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], RunOf({A(1, 0)}));
  EXPECT_EQ(s[2], RunOf({A(1, 1)}));
  ASSERT_EQ(s[1].kind, Section::Kind::Conflict);
  EXPECT_EQ(s[1].sides, (std::vector<std::vector<AtomId>>{{A(2, 0)}, {A(3, 0)}, {A(4, 0), A(4, 1)}, {A(9, 0)}}));
}

TEST(GraphOrder, KeptOrderWithPendingCheckIsRejectedOnConflict) {
  Oracle o;
  FileGraph g = base();
  g.insert_lines(H(3), 0, V(1, 1), Vertex::end(), L({"c\n"}));  // Y inserted after b
  g.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{A(1, 0), A(1, 1), A(3, 0)},
                                               std::vector<AtomId>{}, true));
  std::vector<Edit> del{Edit::remove({}, {AtomRange{H(1), 1, 2}})};
  g.apply_edits(H(2), del);  // X deletes b, unaware of Y
  o.depends(2, 1);
  o.depends(3, 1);
  ASSERT_NE(g.kept(), nullptr);
  EXPECT_FALSE(g.kept()->verified.load());
  EXPECT_EQ(order(g, o, OrderPath::General), (std::vector{RunOf({A(1, 0)}), DelConflict({A(1, 1)}, {A(3, 0)})}));
  EXPECT_EQ(g.kept(), nullptr);
  order(g, o, OrderPath::General);

  // With Y aware of X the same pending check passes and the kept order is accepted.
  FileGraph h = base();
  h.insert_lines(H(3), 0, V(1, 1), Vertex::end(), L({"c\n"}));
  h.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{A(1, 0), A(1, 1), A(3, 0)},
                                               std::vector<AtomId>{}, true));
  h.apply_edits(H(2), del);
  o.depends(3, 2);
  EXPECT_EQ(order(h, o, OrderPath::KeptOrder), (std::vector{RunOf({A(1, 0), A(3, 0)})}));
  EXPECT_TRUE(h.kept()->verified.load());
}

TEST(GraphOrder, KeptOrderPassesOverUnknownIdsToCheck) {
  Oracle o;
  FileGraph g = base();
  g.set_kept_order(std::make_shared<KeptOrder>(std::vector<AtomId>{A(1, 1), A(1, 0)}, std::vector<AtomId>{A(8, 8)},
                                               false));
  // The kept order is used as it is, unchecked beyond its pending ids.
  EXPECT_EQ(order(g, o, OrderPath::KeptOrder), (std::vector{RunOf({A(1, 1), A(1, 0)})}));
  EXPECT_TRUE(g.kept()->verified.load());
}

TEST(GraphOrder, CycleOfAliveLinesIsShownNotLost) {
  Oracle o;
  FileGraph g = FileGraph::bare();
  g.insert_lines(H(1), 0, Vertex::start(), V(2, 0), L({"a\n"}));
  g.insert_lines(H(2), 0, V(1, 0), V(2, 0), L({"x\n", "y\n"}));  // x -> y -> x
  g.add_edge(V(2, 1), Vertex::end());
  auto s = order(g, o, OrderPath::General);
  EXPECT_EQ(s, (std::vector{RunOf({A(1, 0)}), Conflict({{A(2, 0), A(2, 1)}})}));
  EXPECT_EQ(render_text(g, s),
            "a\n<<<<<<< vek conflict 1 of 1, side 1 of 1: change C2\nx\ny\n>>>>>>> vek conflict 1 of 1 end\n");
}

TEST(GraphOrder, CycleOfDeletedLinesTerminates) {
  Oracle o;
  FileGraph g = base();
  // Two deleted lines d0 -> d1 -> d0 between a and b, as a peer's change can make.
  g.insert_lines(H(2), 0, V(1, 0), V(2, 0), L({"d0\n", "d1\n"}));
  g.add_edge(V(2, 1), V(1, 1));
  g.delete_range(H(3), AtomRange{H(2), 0, 2});
  o.depends(2, 1);
  o.depends(3, 2);
  // a's only successor is dead, so single order fails on the cycle; the general walk ends.
  auto s = graph::order(g, o);
  EXPECT_EQ(s, (std::vector{RunOf({A(1, 0), A(1, 1)})}));
}

TEST(GraphOrder, SecondRootOpensAConflict) {
  Oracle o;
  FileGraph g = base();
  g.insert_lines(H(2), 0, V(7, 0), V(1, 1), L({"stray\n"}));  // anchored on an unknown line
  auto s = order(g, o, OrderPath::General);
  ASSERT_FALSE(s.empty());
  // Both roots (Start and the unknown anchor) are ready at once.
  EXPECT_EQ(s[0].kind, Section::Kind::Conflict);
}

TEST(GraphOrder, ChainWithDanglingAtomEdgeDoesNotLoseLines) {
  Oracle o;
  FileGraph g = FileGraph::bare();
  g.insert_lines(H(1), 0, Vertex::start(), V(9, 9), L({"a\n"}));  // a -> ghost (no atom)
  g.add_edge(V(9, 9), Vertex::end());
  g.insert_lines(H(2), 0, V(9, 9), Vertex::end(), L({"b\n"}));
  auto s = graph::order(g, o);
  EXPECT_EQ(s, (std::vector{RunOf({A(1, 0), A(2, 0)})}));
}

TEST(GraphOrder, LongDeletedRunDoesNotRecurse) {
  Oracle o;
  std::vector<Bytes> lines(50000, to_bytes("x\n"));
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), Lines::from_slices(lines));
  g.insert_lines(H(2), 0, V(1, 49999), Vertex::end(), L({"tail\n"}));
  g.delete_range(H(3), AtomRange{H(1), 1, 50000});
  o.depends(2, 1);
  o.depends(3, 2);
  EXPECT_EQ(order(g, o, OrderPath::SingleOrder), (std::vector{RunOf({A(1, 0), A(2, 0)})}));
  o.deps.erase({H(3), H(2)});
  o.depends(3, 1);  // now the deletion did not know of the tail: general ordering
  FileGraph h = g;
  h.set_kept_order(nullptr);
  EXPECT_EQ(order(h, o, OrderPath::General),
            (std::vector{RunOf({A(1, 0)}), DelConflict({A(1, 49999)}, {A(2, 0)})}));
}

TEST(GraphOrder, FlattenOrder) {
  std::vector s{RunOf({A(1, 0)}), DelConflict({A(1, 1)}, {A(1, 2)}), Conflict({{A(1, 3)}, {A(1, 4), A(1, 5)}})};
  EXPECT_EQ(graph::flatten_order(s), (std::vector<AtomId>{A(1, 0), A(1, 2), A(1, 3), A(1, 4), A(1, 5)}));
}

// Concurrent histories of one file: each change inserts a few lines between two neighbours of
// the order its ancestors saw, or deletes one of them. Where the single order branches, the
// general ordering takes over the working set it built; the sections must be exactly those
// the general ordering finds from the graph itself.
TEST(GraphOrder, BranchedSingleOrderHandsOverTheSameSections) {
  int handed_over = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    Seeded next{seed * 2654435761u};
    Oracle o;
    FileGraph g = base({"a\n", "b\n", "c\n", "d\n"});
    // The changes are made in an order their hashes do not follow.
    std::vector<std::uint8_t> ids{2, 3, 4, 5, 6, 7, 8, 9};
    for (std::size_t i = ids.size() - 1; i > 0; --i) std::swap(ids[i], ids[next(static_cast<std::uint32_t>(i + 1))]);
    ids.resize(3 + next(5));
    const bool deletes = seed % 3 == 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::uint8_t c = ids[k];
      // A change knows change 1 and, by chance, each earlier one; it edits what it knows.
      o.depends(c, 1);
      for (std::size_t e = 0; e < k; ++e)
        if (next(3) == 0) o.depends(c, ids[e]);
      std::vector<Vertex> seen{Vertex::start()};
      for (const auto& id : graph::flatten_order(graph::order_general(g, o)))
        if (o.descends_from(H(c), id.change)) seen.push_back(Vertex{Vertex::Tag::Atom, id});
      seen.push_back(Vertex::end());
      if (deletes && seen.size() > 2 && next(2) == 0) {
        const AtomId victim = seen[1 + next(static_cast<std::uint32_t>(seen.size() - 2))].atom;
        g.delete_range(H(c), AtomRange{victim.change, victim.index, victim.index + 1});
        continue;
      }
      const std::size_t at = next(static_cast<std::uint32_t>(seen.size() - 1));
      std::vector<std::string> lines;
      for (std::uint32_t k = 0, n = 1 + next(3); k < n; ++k) lines.push_back("l" + std::to_string(c) + "." + std::to_string(k) + "\n");
      std::vector<Bytes> b;
      for (const auto& l : lines) b.push_back(to_bytes(l));
      g.insert_lines(H(c), 0, seen[at], seen[at + 1], Lines::from_slices(b));
    }
    // Now and then an edge back among the lines, as a peer's change can make: a cycle that
    // leaves lines no traversal reaches.
    if (seed % 4 == 1) {
      const std::vector<AtomId> alive = graph::flatten_order(graph::order_general(g, o));
      for (int e = 0; e < 2 && alive.size() > 2; ++e) add_edge_among(g, alive, next);
    }
    const std::vector<Section> general = graph::order_general(g, o);
    const OrderPath path = order_as_general(g, o, general, seed);
    if (path == OrderPath::General && std::any_of(general.begin(), general.end(), [](const Section& s) {
          return s.kind == Section::Kind::Conflict;
        }))
      ++handed_over;
  }
  // Most of these histories branch somewhere.
  EXPECT_GT(handed_over, 100);
}

// Long histories leave runs of deleted lines between the alive ones, which the single order
// bridges by each line's place in the atom table. Changes here delete runs of lines, insert
// between any two lines they saw, and now and then add an edge to a line no change inserted
// or an edge back among the deleted lines (a cycle): whichever path answers, the sections are
// exactly those the general ordering finds from the graph itself.
TEST(GraphOrder, DeletedRunsAreBridgedAsTheGeneralOrderingDoes) {
  int single = 0, general = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    Seeded next{seed * 2246822519u};
    Oracle o;
    FileGraph g = base({"a\n", "b\n", "c\n", "d\n", "e\n", "f\n", "g\n", "h\n"});
    const std::uint8_t changes = static_cast<std::uint8_t>(4 + next(6));
    for (std::uint8_t c = 2; c < 2 + changes; ++c) {
      // Mostly a line of history; now and then a change that missed its predecessor.
      for (std::uint8_t d = 1; d < c; ++d)
        if (d + 1 == c ? next(4) != 0 : next(2) == 0) o.depends(c, d);
      o.depends(c, 1);
      std::vector<Vertex> seen{Vertex::start()};
      for (const auto& id : graph::flatten_order(graph::order_general(g, o)))
        if (o.descends_from(H(c), id.change)) seen.push_back(Vertex{Vertex::Tag::Atom, id});
      seen.push_back(Vertex::end());
      if (seen.size() > 3 && next(2) == 0) {
        const std::size_t from = 1 + next(static_cast<std::uint32_t>(seen.size() - 2));
        const std::size_t to = std::min(seen.size() - 1, from + 1 + next(4));
        for (std::size_t k = from; k < to; ++k)
          g.delete_range(H(c), AtomRange{seen[k].atom.change, seen[k].atom.index, seen[k].atom.index + 1});
        continue;
      }
      const std::size_t at = next(static_cast<std::uint32_t>(seen.size() - 1));
      std::vector<Bytes> b;
      for (std::uint32_t k = 0, n = 1 + next(4); k < n; ++k)
        b.push_back(to_bytes("l" + std::to_string(c) + "." + std::to_string(k) + "\n"));
      g.insert_lines(H(c), 0, seen[at], seen[at + 1], Lines::from_slices(b));
    }
    std::vector<AtomId> deleted;
    for (const auto& [id, a] : g.atoms())
      if (!a.deleters.empty()) deleted.push_back(id);
    if (seed % 5 == 2 && !deleted.empty()) {
      // A deleted line also leads to a line of an unknown change, which leads on to End.
      g.add_edge(Vertex{Vertex::Tag::Atom, deleted[next(static_cast<std::uint32_t>(deleted.size()))]}, V(200, 0));
      g.add_edge(V(200, 0), Vertex::end());
    }
    if (seed % 7 == 3 && deleted.size() >= 2) add_edge_among(g, deleted, next);
    const OrderPath path = order_as_general(g, o, graph::order_general(g, o), seed);
    single += path == OrderPath::SingleOrder;
    general += path == OrderPath::General;
  }
  // Both paths are taken often.
  EXPECT_GT(single, 50);
  EXPECT_GT(general, 50);
}

}  // namespace
}  // namespace vek
