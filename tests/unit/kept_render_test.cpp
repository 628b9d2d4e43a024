// The kept rendering of a conflicted file reads back exactly as written, sections of every kind
// included, and refuses any encoding that is not its own or names another file or graph.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/graph/kept_render.hpp"
#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {

using testing::A;
using testing::H;
using testing::L;
using testing::node_of;
using testing::Oracle;
using testing::V;

// The graph's own rendering: change 1 writes a b c; changes 2 and 3, unaware of each other,
// each put a line after a; change 4 deletes b while change 5, unaware of it, puts a line after b.
KeptRender rendered_conflicts() {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n"}));
  g.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"two\n", "more two\n"}));
  g.insert_lines(H(3), 0, V(1, 0), V(1, 1), L({"three\n"}));
  g.delete_range(H(4), AtomRange{H(1), 1, 2});
  g.insert_lines(H(5), 0, V(1, 1), V(1, 2), L({"five\n"}));
  Oracle oracle;
  for (std::uint8_t c = 2; c <= 5; ++c) oracle.depends(c, 1);
  KeptRender r;
  r.node = node_of(1);
  r.key = H(9);
  r.sections = graph::order(g, oracle);
  r.bytes = lines::render(g, r.sections, testing::label_of);
  return r;
}

TEST(KeptRender, ReadsBackSectionsOfEveryKind) {
  const KeptRender made = rendered_conflicts();
  bool conflict = false, delete_conflict = false;
  for (const Section& s : made.sections) {
    conflict |= s.kind == Section::Kind::Conflict;
    delete_conflict |= s.kind == Section::Kind::DeleteConflict;
  }
  ASSERT_TRUE(conflict && delete_conflict);  // the fixture holds both kinds

  auto back = KeptRender::decode(made.encode(), made.node, made.key);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, made.bytes);
  EXPECT_EQ(back->sections, made.sections);

  // Sides, lists and runs of every length, empty ones included, in the order given.
  KeptRender odd;
  odd.node = node_of(3);
  odd.key = H(7);
  odd.sections = {Section::make_run({}), Section::make_conflict({{A(1, 0)}, {A(2, 300), A(1, 2)}, {A(3, 0)}}),
                  Section::make_delete_conflict({A(4, 1)}, {}), Section::make_run({A(2, 1), A(1, 70000)})};
  odd.bytes = to_bytes("no newline at the end");
  auto odd_back = KeptRender::decode(odd.encode(), odd.node, odd.key);
  ASSERT_TRUE(odd_back);
  EXPECT_EQ(odd_back->sections, odd.sections);
  EXPECT_EQ(odd_back->bytes, odd.bytes);
}

TEST(KeptRender, RefusesWhatIsNotItsOwn) {
  const KeptRender made = rendered_conflicts();
  const Bytes good = made.encode();
  EXPECT_FALSE(KeptRender::decode(good, node_of(2), made.key));  // another file
  EXPECT_FALSE(KeptRender::decode(good, made.node, H(8)));        // another graph of it
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(KeptRender::decode(ByteView(good).first(cut), made.node, made.key)) << cut;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(KeptRender::decode(longer, made.node, made.key));
  Bytes view_magic = good;
  view_magic[3] = 'v';  // "vekvend1"
  EXPECT_FALSE(KeptRender::decode(view_magic, made.node, made.key));
  // A section kind no rendering has, and a line naming a change past the table.
  const std::size_t table_at = 8 + 16 + 32;  // magic, node, key
  ASSERT_LT(good[table_at], 0x80);            // the table's length in one byte
  const std::size_t sections_at = table_at + 1 + 32 * good[table_at];
  ASSERT_EQ(good[sections_at], made.sections.size());
  Bytes bad_kind = good;
  bad_kind[sections_at + 1] = 7;
  EXPECT_FALSE(KeptRender::decode(bad_kind, made.node, made.key));
  Bytes bad_change = good;
  ASSERT_TRUE(made.sections[0].is_run() && !made.sections[0].run.empty());
  bad_change[sections_at + 3] = good[table_at];  // the first line's change: one past the table
  EXPECT_FALSE(KeptRender::decode(bad_change, made.node, made.key));
}

}  // namespace
}  // namespace vek
