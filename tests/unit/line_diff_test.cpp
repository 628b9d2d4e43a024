/*
 * Checks line diffing from the integer-sequence search up to the edits produced for whole texts.
 * Hand-written cases pin exact edits, while seeded random rounds compare with an independent
 * answer: a quadratic table of common subsequence lengths, the new text rendered from a graph once
 * the edits are applied, or the same diff with its shortcut turned off. Old lines carry atom ids,
 * so results are stated as half-open atom ranges and as the vertices on either side of an insert.
 * The seeds are constants, so a failing round fails again on the next run.
 */
#include "core/diff/line_diff.hpp"

#include <gtest/gtest.h>

#include <random>

#include "core/diff/myers.hpp"
#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;

// Numbers the lines from 0 under a single change, so line i is A(change, i). With the default
// change, the second line is the atom that V(1, 1) and the range {H(1), 1, 2} name in the expected
// results.
std::vector<std::pair<AtomId, Bytes>> old_of(std::initializer_list<std::string> lines, std::uint8_t change = 1) {
  std::vector<std::pair<AtomId, Bytes>> out;
  std::uint32_t i = 0;
  for (const auto& l : lines) out.emplace_back(A(change, i++), to_bytes(l));
  return out;
}

std::vector<std::string> texts(const Lines& l) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < l.len(); ++i) out.emplace_back(as_text(l.line(i)));
  return out;
}

// One run of new lines and its two neighbours in the old file: `after` is the vertex the run
// follows, `before` the one it precedes.
struct InsertExpect {
  Vertex after, before;
  std::vector<std::string> lines;
};

// Holds the edits to a fixed shape: at most one Delete, which comes first and carries every
// removed range, then the Inserts in order. A failed ASSERT leaves only this helper, so a caller
// looping over a table still goes on to its next case.
void expect_edits(const std::vector<Edit>& edits, const std::vector<AtomRange>& deleted,
                  const std::vector<InsertExpect>& inserts, const char* what) {
  std::size_t k = 0;
  if (!deleted.empty()) {
    ASSERT_FALSE(edits.empty()) << what;
    ASSERT_EQ(edits[0].tag, Edit::Tag::Delete) << what;
    EXPECT_EQ(edits[0].atoms, deleted) << what;
    k = 1;
  }
  // The exact count catches a surplus edit and also keeps edits[k + i] below within bounds.
  ASSERT_EQ(edits.size(), k + inserts.size()) << what;
  for (std::size_t i = 0; i < inserts.size(); ++i) {
    const Edit& e = edits[k + i];
    ASSERT_EQ(e.tag, Edit::Tag::Insert) << what;
    EXPECT_EQ(e.after, inserts[i].after) << what;
    EXPECT_EQ(e.before, inserts[i].before) << what;
    EXPECT_EQ(texts(e.lines), inserts[i].lines) << what;
  }
}

// Inserts are anchored to old lines even when those are being deleted. Replacing "b" in a, b, c
// deletes atom 1 and puts "B" between V(1, 0) and V(1, 1), the deleted line itself, not between a
// and c. Where either of two equal lines could be kept, the first one stays and atom 1 goes.
TEST(LineDiff, EdgeCases) {
  const Vertex S = Vertex::start(), E = Vertex::end();
  struct Case {
    const char* what;
    std::vector<std::pair<AtomId, Bytes>> old_lines;
    std::string new_text;
    std::vector<AtomRange> deleted;
    std::vector<InsertExpect> inserts;
  } cases[] = {
      {"equal", old_of({"a\n", "b"}), "a\nb", {}, {}},
      {"empty old", {}, "a\nb\n", {}, {{S, E, {"a\n", "b\n"}}}},
      {"empty new", old_of({"a\n", "b\n"}), "", {{H(1), 0, 2}}, {}},
      {"both empty", {}, "", {}, {}},
      {"append", old_of({"a\n"}), "a\nb\nc\n", {}, {{V(1, 0), E, {"b\n", "c\n"}}}},
      {"prepend", old_of({"a\n"}), "z\na\n", {}, {{S, V(1, 0), {"z\n"}}}},
      {"replace the middle line", old_of({"a\n", "b\n", "c\n"}), "a\nB\nc\n", {{H(1), 1, 2}},
       {{V(1, 0), V(1, 1), {"B\n"}}}},
      {"last line gains a newline", old_of({"a\n", "b"}), "a\nb\n", {{H(1), 1, 2}}, {{V(1, 0), V(1, 1), {"b\n"}}}},
      {"carriage return differs", old_of({"a\r\n", "b\n"}), "a\n", {{H(1), 0, 2}}, {{S, V(1, 0), {"a\n"}}}},
      {"two separate inserts", old_of({"a\n", "b\n"}), "x\na\ny\nb\n", {},
       {{S, V(1, 0), {"x\n"}}, {V(1, 0), V(1, 1), {"y\n"}}}},
      {"duplicate lines", old_of({"a\n", "a\n"}), "a\n", {{H(1), 1, 2}}, {}},
  };
  for (const auto& c : cases) {
    auto edits = diff::diff_file(NodeId{}, c.old_lines, as_bytes(c.new_text));
    expect_edits(edits, c.deleted, c.inserts, c.what);
  }
}

// The newline stays with the line it ends, so "a\n\nb" gives "a\n", "\n" and "b". Empty input
// gives no lines at all, not one empty line.
TEST(LineDiff, SplitLines) {
  auto s = diff::split_lines(as_bytes("a\n\nb"));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(as_text(s[1]), "\n");
  EXPECT_EQ(as_text(s[2]), "b");
  EXPECT_TRUE(diff::split_lines({}).empty());
}

// Atoms join only if they follow each other in the list, share a change and count upwards by one.
// The input is not sorted first: 2 then 1 stays two ranges, and A(3, 0) and A(3, 1) stay apart
// when an atom of change 4 lies between them.
TEST(LineDiff, RangesOfJoinOnlyNeighbours) {
  std::vector<AtomId> a{A(3, 0), A(3, 1), A(3, 2), A(4, 5)};
  EXPECT_EQ(diff::ranges_of(a), (std::vector<AtomRange>{{H(3), 0, 3}, {H(4), 5, 6}}));
  std::vector<AtomId> b{A(3, 2), A(3, 1)};
  EXPECT_EQ(diff::ranges_of(b), (std::vector<AtomRange>{{H(3), 2, 3}, {H(3), 1, 2}}));
  std::vector<AtomId> c{A(3, 0), A(4, 1), A(3, 1)};
  EXPECT_EQ(diff::ranges_of(c).size(), 3u);
  EXPECT_TRUE(diff::ranges_of({}).empty());
}

// t[i][j] is the length of the longest common subsequence of the first i items of a and the first
// j of b. Row 0 and column 0 stay zero for the empty prefix. Time and memory grow with the product
// of the lengths, so keep the inputs short.
std::size_t lcs(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(Myers, MatchesBruteForceLcsAndIsDeterministic) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    // One to five symbols over at most 13 items makes repeats frequent, and repeats give many
    // equally good matches to choose from. A length of 0 also occurs.
    std::uint32_t alphabet = 1 + rng() % 5;
    std::vector<std::uint32_t> a(rng() % 14), b(rng() % 14);
    for (auto& x : a) x = rng() % alphabet;
    for (auto& x : b) x = rng() % alphabet;
    auto runs = diff::myers(a, b);
    std::size_t matched = 0;
    // The last matched index on each side. Signed 64-bit values allow -1 as the start, so that a
    // first run at index 0 passes the strict comparison.
    std::int64_t last_a = -1, last_b = -1;
    for (const auto& r : runs) {
      ASSERT_GT(r.len, 0u);
      ASSERT_GT(static_cast<std::int64_t>(r.a), last_a);
      ASSERT_GT(static_cast<std::int64_t>(r.b), last_b);
      for (std::uint32_t t = 0; t < r.len; ++t) ASSERT_EQ(a[r.a + t], b[r.b + t]);
      last_a = r.a + r.len - 1;
      last_b = r.b + r.len - 1;
      matched += r.len;
    }
    // The loop has shown that the runs form a common subsequence in increasing order. Reaching the
    // table's length then proves that no longer one exists.
    ASSERT_EQ(matched, lcs(a, b)) << round;
    ASSERT_EQ(diff::myers(a, b), runs);
  }
}

// The round trip the snapshot relies on: the edits of diff_file, applied to the old graph and
// ordered, render exactly the new text.
TEST(LineDiff, AppliedEditsRenderTheNewText) {
  std::mt19937 rng(3);
  Oracle o;
  const char* pool[] = {"a\n", "b\n", "c\n", "\n", "d\r\n", "e", "a"};
  // Only the first five pool entries, which end in a newline, are drawn for the body. "e" and "a"
  // have none and may only come last, otherwise they would merge with the line after them.
  auto random_text = [&] {
    std::string s;
    int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
      std::string l = pool[rng() % 5];
      s += l;
    }
    if (rng() % 3 == 0) s += pool[5 + rng() % 2];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    FileGraph g;
    std::string text = random_text();
    // A history of several changes, each diffed against the rendering of the previous state.
    for (std::uint8_t c = 1; c <= 6; ++c) {
      // Read back from the graph instead of the previous text, because the diff needs the ids of
      // the atoms now alive. For the first change the graph is empty, and so is this list.
      std::vector<std::pair<AtomId, Bytes>> old_lines;
      for (const auto& id : graph::flatten_order(graph::order(g, o)))
        old_lines.emplace_back(id, Bytes(g.line_text(id)->begin(), g.line_text(id)->end()));
      auto edits = diff::diff_file(NodeId{}, old_lines, as_bytes(text));
      if (c > 1) o.depends(c, c - 1);
      if (c % 2 == 0) {
        g.apply_edits(H(c), edits);  // patches the kept order
      } else {
        // Index of the next new atom within this change. It moves on by the number of lines
        // inserted, so inserts of two lines and then one take indices 0, 1 and 2 without a clash.
        std::uint32_t next = 0;
        for (const auto& e : edits) {
          if (e.tag == Edit::Tag::Delete) {
            for (const auto& r : e.atoms) g.delete_range(H(c), r);
          } else {
            g.insert_lines(H(c), next, e.after, e.before, e.lines);
            next += static_cast<std::uint32_t>(e.lines.len());
          }
        }
      }
      auto sections = graph::order(g, o);
      ASSERT_EQ(render_text(g, sections), text) << "round " << round << " change " << int(c);
      // The kept order, when used, agrees with a fresh ordering.
      FileGraph fresh = g;
      // Done on the copy, so that g still has its kept order for the next change to patch.
      fresh.set_kept_order(nullptr);
      ASSERT_EQ(graph::order(fresh, o), sections);
      text = random_text();
    }
  }
}

// Lines equal at the same place from either end skip the interner; the edits are those of the
// full way, whatever repeats: lines of the kept ends met again in the middle, an end that
// meets the other (lines only appended or only cut at the end, which skip the search too),
// texts that are all one line, a last line without its newline.
TEST(LineDiff, KeptEndsGiveTheEditsOfTheFullWay) {
  std::mt19937 rng(29);
  const char* pool[] = {"a\n", "b\n", "c\n", "\n", "a", "d\r\n"};
  // `kinds` limits the draw to the first entries of the pool: 1 gives only "a\n", 4 only lines
  // with a newline, and 5 adds the bare "a".
  auto lines_of = [&](std::size_t n, std::size_t kinds) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pool[rng() % kinds]);
    return out;
  };
  auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  };
  // The sizes are upper limits, drawn from 0 upwards, so a shape also yields smaller cases, such
  // as a kept end that is empty.
  struct Shape {
    const char* what;
    std::size_t front, back, old_middle, new_middle, kinds;
  } shapes[] = {
      {"one end kept", 6, 0, 3, 4, 4},
      {"both ends kept", 5, 5, 2, 3, 4},
      {"nothing kept", 0, 0, 7, 7, 4},
      {"only appended", 8, 0, 0, 2, 3},
      {"only cut at the end", 8, 0, 3, 0, 3},
      {"one repeated line appended to", 6, 0, 0, 3, 1},
      {"one repeated line cut short", 6, 0, 3, 0, 1},
      {"only removed", 3, 4, 3, 0, 3},
      {"one repeated line", 4, 4, 2, 5, 1},
      {"no newline at the end", 3, 2, 2, 2, 5},
  };
  for (const Shape& shape : shapes)
    for (int round = 0; round < 300; ++round) {
      const auto front = lines_of(rng() % (shape.front + 1), shape.kinds);
      const auto back = lines_of(rng() % (shape.back + 1), shape.kinds);
      // Both texts get the same front and back. The random middles can lengthen the equal ends
      // further, or repeat lines from them.
      auto old_parts = front, new_parts = front;
      for (const auto& l : lines_of(rng() % (shape.old_middle + 1), shape.kinds)) old_parts.push_back(l);
      for (const auto& l : lines_of(rng() % (shape.new_middle + 1), shape.kinds)) new_parts.push_back(l);
      old_parts.insert(old_parts.end(), back.begin(), back.end());
      new_parts.insert(new_parts.end(), back.begin(), back.end());
      const std::string old_text = join(old_parts), new_text = join(new_parts);
      // Split from the joined text, not taken from the parts: with five kinds a bare "a" can land
      // before "b\n", and the two parts are then the single line "ab\n".
      const std::vector<ByteView> old_lines = diff::split_lines(as_bytes(old_text));
      std::vector<AtomId> atoms;
      for (std::uint32_t i = 0; i < old_lines.size(); ++i) atoms.push_back(A(1, i));
      // The last argument is the only difference between these two calls: false takes the full
      // way, true skips the equal ends. The public diff_lines is held to the same result below.
      const auto full = diff::detail::diff_lines(NodeId{}, atoms, old_lines, as_bytes(new_text), false);
      const auto kept = diff::detail::diff_lines(NodeId{}, atoms, old_lines, as_bytes(new_text), true);
      ASSERT_EQ(kept, full) << shape.what << ", round " << round;
      ASSERT_EQ(diff::diff_lines(NodeId{}, atoms, old_lines, as_bytes(new_text)), full) << shape.what;
    }
}

}  // namespace
}  // namespace vek
