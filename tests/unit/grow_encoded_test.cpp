#include "core/graph/grow_encoded.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <random>

#include "core/graph/file_graph.hpp"
#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;

Bytes encoded(const FileGraph& g) {
  Bytes out;
  g.encode_to(out);
  return out;
}

// Changes made at random against the graph they will be applied to: inserts between any of its
// vertices or the change's own earlier lines, deletes of lines that are there, of lines a later
// change will insert, of the change's own lines and of ranges longer than any graph.
class RandomChanges {
 public:
  explicit RandomChanges(std::uint32_t seed) : rng_(seed) {
    for (auto& h : hashes_)
      for (auto& b : h.bytes) b = static_cast<std::uint8_t>(rng_());
  }

  // The next change's edits for `g`, kept alive here.
  graph::ChangeEdits next(const FileGraph& g) {
    const std::size_t round = round_++;
    const Hash change = hashes_[round];
    std::vector<AtomId> ids;
    for (const auto& [id, atom] : g.atoms()) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    auto some_vertex = [&](bool after) {
      const auto pick = rng_() % 8;
      if (pick == 0 || ids.empty()) return after ? Vertex::start() : Vertex::end();
      if (pick == 1 && own_ > 0) return Vertex::at(Hash{}, static_cast<std::uint32_t>(rng_() % own_));
      const AtomId& id = ids[rng_() % ids.size()];
      return Vertex::at(id.change, id.index);
    };
    own_ = 0;
    graph::ChangeEdits out{change, {}};
    const std::size_t n = 1 + rng_() % 5;
    for (std::size_t e = 0; e < n; ++e) {
      const auto kind = rng_() % 10;
      if (kind < 6) {
        const std::size_t count = rng_() % 4;  // an insert of no lines adds only its edge
        std::vector<std::string> lines;
        for (std::size_t k = 0; k < count; ++k) lines.push_back("line " + std::to_string(rng_() % 1000) + "\n");
        std::vector<Bytes> b;
        for (const auto& l : lines) b.push_back(to_bytes(l));
        edits_.push_back(Edit::insert(node_of(1), some_vertex(true), some_vertex(false), Lines::from_slices(b)));
        own_ += static_cast<std::uint32_t>(count);
      } else {
        std::vector<AtomRange> ranges;
        if (kind == 6 && !ids.empty()) {
          const AtomId& id = ids[rng_() % ids.size()];
          ranges.push_back(AtomRange{id.change, id.index, id.index + 1 + static_cast<std::uint32_t>(rng_() % 3)});
        } else if (kind == 7) {
          // Lines of a change not applied yet: the graph makes their atoms, textless, ahead.
          const Hash& later = hashes_[std::min<std::size_t>(round + 1 + rng_() % 3, hashes_.size() - 1)];
          ranges.push_back(AtomRange{later, 0, 1 + static_cast<std::uint32_t>(rng_() % 3)});
        } else if (kind == 8 && own_ > 0) {
          ranges.push_back(AtomRange{Hash{}, 0, own_});
        } else if (!ids.empty()) {
          // Longer than any graph: only the lines present are named.
          ranges.push_back(AtomRange{ids[rng_() % ids.size()].change, 0, 0xffffffffu});
        } else {
          continue;
        }
        edits_.push_back(Edit::remove(node_of(1), std::move(ranges)));
      }
      out.edits.push_back(&edits_.back());
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::array<Hash, 64> hashes_{};
  std::size_t round_ = 0;
  std::uint32_t own_ = 0;
  std::deque<Edit> edits_;
};

// A graph's encoding grown by changes is the encoding of the graph built with them, from any
// earlier point of a history and over any number of changes.
TEST(GrowEncoded, EqualsTheBuiltGraphsEncoding) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    RandomChanges changes(seed);
    FileGraph g;
    std::size_t grown = 0;
    for (std::size_t round = 0; round < 50;) {
      const Bytes before = encoded(g);
      const std::size_t steps = 1 + seed % 4;
      std::vector<graph::ChangeEdits> applied;
      for (std::size_t s = 0; s < steps && round < 50; ++s, ++round) {
        applied.push_back(changes.next(g));
        g.apply_edits(applied.back().change, std::span<const Edit* const>(applied.back().edits));
      }
      auto grew = graph::grow_encoded(before, applied);
      ASSERT_TRUE(grew) << "seed " << seed << " round " << round;
      ASSERT_EQ(*grew, encoded(g)) << "seed " << seed << " round " << round;
      ++grown;
    }
    EXPECT_GT(grown, 10u);
    EXPECT_GT(g.atoms().size(), 20u) << "seed " << seed;
  }
}

// A file's first change inserting all its lines, encoded straight from them, is the encoding of
// the graph built from that insert: at the lengths where the encoding's heads widen (atom
// indices, edge counts, line texts), and for no lines at all.
TEST(GrowEncoded, WholeInsertIsTheBuiltGraphsEncoding) {
  struct Case {
    std::size_t lines;
    std::size_t line_bytes;  // with its newline; none for the last line of an unended text
    bool ended;
  };
  const std::vector<Case> cases{{0, 0, true},   {1, 2, true},     {1, 5, false},  {23, 23, true}, {24, 24, true},
                                {25, 1, false}, {256, 255, true}, {300, 256, true}, {2, 70000, true}};
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t k = 0; k < c.lines; ++k) {
      std::string line(c.line_bytes - 1, static_cast<char>('a' + k % 26));
      text += line + (k + 1 < c.lines || c.ended ? "\n" : "x");
    }
    const Lines lines = Lines::from_bytes(as_bytes(text));
    FileGraph g;
    Edit whole = Edit::insert(node_of(1), Vertex::start(), Vertex::end(), lines);
    g.apply_edits(H(7), std::span<const Edit>(&whole, 1));
    const std::string what = std::to_string(c.lines) + " lines of " + std::to_string(c.line_bytes);
    EXPECT_EQ(graph::encode_whole_insert(H(7), lines), encoded(g)) << what;
    auto grown = graph::grow_whole_insert(H(7), lines, {});
    ASSERT_TRUE(grown) << what;
    EXPECT_EQ(*grown, encoded(g)) << what;
  }
}

// Grown by the changes after it without being read back, the whole insert's encoding is the
// encoding of the graph built with them.
TEST(GrowEncoded, WholeInsertGrownEqualsTheBuiltGraphsEncoding) {
  for (std::uint32_t seed = 1; seed <= 30; ++seed) {
    RandomChanges changes(seed);
    std::vector<std::string> texts;
    for (std::uint32_t k = 0; k < 5 + seed % 40; ++k) texts.push_back("first " + std::to_string(k * seed) + "\n");
    std::vector<Bytes> b;
    for (const auto& t : texts) b.push_back(to_bytes(t));
    const Lines lines = Lines::from_slices(b);
    FileGraph g;
    Edit whole = Edit::insert(node_of(1), Vertex::start(), Vertex::end(), lines);
    g.apply_edits(H(200), std::span<const Edit>(&whole, 1));
    std::vector<graph::ChangeEdits> later;
    for (std::size_t round = 0; round < 1 + seed % 20; ++round) {
      later.push_back(changes.next(g));
      g.apply_edits(later.back().change, std::span<const Edit* const>(later.back().edits));
    }
    auto grown = graph::grow_whole_insert(H(200), lines, later);
    ASSERT_TRUE(grown) << "seed " << seed;
    EXPECT_EQ(*grown, encoded(g)) << "seed " << seed;
  }
}

// A delete before its insert, the insert filling that atom in, a delete naming an atom twice,
// and a change that edits nothing.
TEST(GrowEncoded, AtomsMadeAheadDeletersTwiceAndEmptyChanges) {
  FileGraph g;
  Edit first = Edit::insert(node_of(1), Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
  g.apply_edits(H(1), std::span<const Edit>(&first, 1));
  const Bytes before = encoded(g);

  Edit ahead = Edit::remove(node_of(1), {AtomRange{H(3), 0, 2}, AtomRange{H(1), 1, 2}, AtomRange{H(1), 1, 3}});
  Edit fill = Edit::insert(node_of(1), V(1, 0), V(1, 1), L({"x\n", "y\n"}));
  Edit again = Edit::insert(node_of(1), V(1, 0), V(1, 1), L({}));  // an edge already there
  std::vector<graph::ChangeEdits> changes{{H(2), {&ahead}}, {H(4), {}}, {H(3), {&fill, &again}}};
  for (const auto& c : changes) g.apply_edits(c.change, std::span<const Edit* const>(c.edits));

  auto grew = graph::grow_encoded(before, changes);
  ASSERT_TRUE(grew);
  EXPECT_EQ(*grew, encoded(g));
  auto none = graph::grow_encoded(before, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, before);
}

// Bytes that are not exactly what the encoder writes are not grown: the caller builds, and
// tells what is wrong when they do not decode.
TEST(GrowEncoded, AnythingButTheEncodersFormIsRefused) {
  FileGraph g;
  Edit first = Edit::insert(node_of(1), Vertex::start(), Vertex::end(), L({"a\n", "b\n"}));
  g.apply_edits(H(1), std::span<const Edit>(&first, 1));
  Edit del = Edit::remove(node_of(1), {AtomRange{H(1), 0, 1}});
  g.apply_edits(H(2), std::span<const Edit>(&del, 1));
  const Bytes good = encoded(g);
  ASSERT_TRUE(graph::grow_encoded(good, {}));

  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // Offsets in the encoding: map head, key 0, atoms head, then the first atom's array head.
  const std::size_t first_atom = 3;
  const std::size_t first_index = first_atom + 1 + 2 + 32;
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const std::vector<Case> cases{
      {"nothing", {}},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"a byte after it", with([](Bytes& b) { b.push_back(0x00); })},
      {"a third key", with([](Bytes& b) { b[0] = 0xa3; })},
      {"index in a longer head than needed",
       with([&](Bytes& b) {
         b[first_index] = 0x18;
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(first_index) + 1, 0x00);
       })},
      {"atoms out of order", with([&](Bytes& b) { b[first_index] = 0x05; })},
      {"content neither bytes nor null", with([&](Bytes& b) { b[first_index + 1] = 0xf5; })},
      // The last edge, from the second line to the end: its head, then 36 and 1 bytes.
      {"an edge of three", with([](Bytes& b) { b[b.size() - 38] = 0x83; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(graph::grow_encoded(c.bytes, {})) << c.what;

  // A deleter listed twice decodes (the set collapses it) but is not the encoder's form.
  FileGraph twice;
  Edit one = Edit::insert(node_of(1), Vertex::start(), Vertex::end(), L({"a\n"}));
  twice.apply_edits(H(1), std::span<const Edit>(&one, 1));
  Edit gone = Edit::remove(node_of(1), {AtomRange{H(1), 0, 1}});
  twice.apply_edits(H(2), std::span<const Edit>(&gone, 1));
  Bytes doubled = encoded(twice);
  const std::size_t dels_head = first_index + 1 + 1 + 2;  // index 0, then "a\n"
  ASSERT_EQ(doubled[dels_head], 0x81);
  doubled[dels_head] = 0x82;
  const Bytes deleter(doubled.begin() + static_cast<std::ptrdiff_t>(dels_head) + 1,
                      doubled.begin() + static_cast<std::ptrdiff_t>(dels_head) + 1 + 34);
  doubled.insert(doubled.begin() + static_cast<std::ptrdiff_t>(dels_head) + 1, deleter.begin(), deleter.end());
  ASSERT_TRUE(FileGraph::decode_encoded(doubled));
  EXPECT_FALSE(graph::grow_encoded(doubled, {}));
}

}  // namespace
}  // namespace vek
