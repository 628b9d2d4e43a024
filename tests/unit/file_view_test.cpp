// The view of a rendered file: made only where each line is one alive atom and nothing
// conflicts, it reads back exactly as written, knows what follows each line in the graph, and
// refuses any encoding that is not its own or names another file or graph.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/file_view.hpp"
#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {

using testing::A;
using testing::H;
using testing::L;
using testing::node_of;
using testing::Oracle;
using testing::V;

// a b c d by change 1; change 2 deletes b and puts x after a; change 3 puts y after c.
FileGraph history() {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c\n", "d\n"}));
  g.delete_range(H(2), AtomRange{H(1), 1, 2});
  g.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"x\n"}));
  g.insert_lines(H(3), 0, V(1, 2), V(1, 3), L({"y\n"}));
  return g;
}

struct Rendered {
  std::vector<Section> sections;
  Bytes bytes;
};
Rendered render(const FileGraph& g) {
  Oracle oracle;
  oracle.depends(2, 1);
  oracle.depends(3, 1);
  Rendered r;
  r.sections = graph::order(g, oracle);
  r.bytes = lines::render(g, r.sections, testing::label_of);
  return r;
}

TEST(FileView, ReadsBackWhatTheGraphRenders) {
  const FileGraph g = history();
  const Rendered r = render(g);
  auto view = FileView::make(node_of(1), H(9), g, r.sections, r.bytes);
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(view->bytes().begin(), view->bytes().end()), "a\nx\nc\ny\nd\n");
  const std::vector<AtomId> order{A(1, 0), A(2, 0), A(1, 2), A(3, 0), A(1, 3)};
  EXPECT_EQ(view->atoms(), order);

  // What follows each line in the graph, alive lines only: after a come x and the deleted b;
  // after c come y and d; after y, d.
  struct Case {
    AtomId line;
    std::vector<Hash> followers;
  } cases[] = {
      {A(1, 0), {H(2)}},
      {A(2, 0), {}},
      {A(1, 2), {H(1), H(3)}},
      {A(3, 0), {H(1)}},
      {A(1, 3), {}},
  };
  auto back = FileView::decode(view->encode(), node_of(1), H(9));
  ASSERT_TRUE(back);
  // Read in place from bytes it keeps alive (a mapped file), it is the same view.
  auto encoded = std::make_shared<const Bytes>(view->encode());
  auto in_place = FileView::decode(*encoded, node_of(1), H(9), encoded);
  ASSERT_TRUE(in_place);
  EXPECT_EQ(in_place->bytes().data(), encoded->data() + encoded->size() - in_place->bytes().size());
  EXPECT_EQ(back->encode(), *encoded);
  EXPECT_EQ(in_place->encode(), *encoded);
  for (const FileView* v : {&*view, &*back, &*in_place}) {
    for (const Case& c : cases) {
      auto at = v->position(c.line);
      ASSERT_TRUE(at);
      const auto f = v->followers(*at);
      EXPECT_EQ(std::vector<Hash>(f.begin(), f.end()), c.followers) << c.line.index;
      const auto text = g.line_text(c.line);
      ASSERT_TRUE(text);
      EXPECT_TRUE(std::ranges::equal(v->line_text(*at), *text));
    }
    EXPECT_FALSE(v->position(A(1, 1)));  // deleted: not a line of the view
  }
  EXPECT_EQ(back->sections(), view->sections());
  EXPECT_EQ(back->sections(), r.sections);
  EXPECT_TRUE(std::ranges::equal(back->bytes(), view->bytes()));
}

// A view writes the table of the changes it names, whatever table it was read with: one read
// from bytes whose table holds a change no line names writes the table without it.
TEST(FileView, WritesOnlyTheChangesItNames) {
  const FileGraph g = history();
  const Rendered r = render(g);
  auto view = FileView::make(node_of(1), H(9), g, r.sections, r.bytes);
  ASSERT_TRUE(view);
  const Bytes encoded = view->encode();
  // The head: magic, node, key, the table's count (one byte while under 128), then the table.
  const std::size_t count_at = 8 + 16 + 32;
  const std::size_t count = encoded[count_at];
  ASSERT_EQ(count, 3u);  // changes 1, 2 and 3
  Bytes padded(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(count_at + 1 + 32 * count));
  padded[count_at] = static_cast<std::uint8_t>(count + 1);
  padded.insert(padded.end(), 32, std::uint8_t{0xff});  // after every other change: no place moves
  padded.insert(padded.end(), encoded.begin() + static_cast<std::ptrdiff_t>(count_at + 1 + 32 * count), encoded.end());
  auto read = FileView::decode(padded, node_of(1), H(9));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->atoms(), view->atoms());
  EXPECT_EQ(read->encode(), encoded);
}

// A file of two changes: the first inserts `first`, the second deletes its lines [from, to) and
// inserts `second` in their place; the graph and its rendering.
std::pair<FileGraph, Rendered> two_change_file(const std::vector<Bytes>& first, const std::vector<Bytes>& second,
                                               std::uint32_t from, std::uint32_t to) {
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), Lines::from_slices(first));
  g.delete_range(H(2), AtomRange{H(1), from, to});
  g.insert_lines(H(2), 0, V(1, from - 1), V(1, to), Lines::from_slices(second));
  Oracle oracle;
  oracle.depends(2, 1);
  Rendered r;
  r.sections = graph::order(g, oracle);
  r.bytes = lines::render(g, r.sections, testing::label_of);
  return {std::move(g), std::move(r)};
}

// A long file of a few changes: most lines share one change id, which the lookup must still
// tell apart by index; every alive line is found at its place, every other line nowhere.
TEST(FileView, FindsEveryLineOfALongFile) {
  std::vector<Bytes> first, second;
  for (int i = 0; i < 3000; ++i) first.push_back(to_bytes("line " + std::to_string(i) + "\n"));
  for (int i = 0; i < 700; ++i) second.push_back(to_bytes("new " + std::to_string(i) + "\n"));
  auto [g, r] = two_change_file(first, second, 1000, 1500);
  auto view = FileView::make(node_of(1), H(9), g, r.sections, r.bytes);
  ASSERT_TRUE(view);
  auto back = FileView::decode(view->encode(), node_of(1), H(9));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->encode(), view->encode());
  EXPECT_EQ(back->sections(), r.sections);
  ASSERT_EQ(view->line_count(), 3000u - 500u + 700u);
  for (const FileView* v : {&*view, &*back}) {
    const std::vector<AtomId> atoms = v->atoms();
    ASSERT_EQ(atoms.size(), v->line_count());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      ASSERT_EQ(v->atom(i), atoms[i]) << i;
      ASSERT_EQ(v->position(atoms[i]), i) << i;
    }
    for (const AtomId& gone : {A(1, 1000), A(1, 1499), A(1, 3000), A(2, 700), A(3, 0), A(2, 1000)})
      EXPECT_FALSE(v->position(gone)) << gone.index;
    EXPECT_EQ(v->position(A(1, 999)), 999u);
    EXPECT_EQ(v->position(A(2, 0)), 1000u);
    EXPECT_EQ(v->position(A(1, 1500)), 1700u);
  }
}

// Written from the rendered text where it lies: a view made over the caller's bytes reads them in
// place, and its head followed by that text is byte for byte the view a copying one encodes.
TEST(FileView, BorrowsTheRenderedTextAndWritesItAfterItsHead) {
  std::vector<Bytes> first, second;
  for (int i = 0; i < 5000; ++i) first.push_back(to_bytes("#define REG_" + std::to_string(i) + " 0x" + std::to_string(i) + "\n"));
  for (int i = 0; i < 40; ++i) second.push_back(to_bytes("added " + std::to_string(i) + "\n"));
  auto [g, r] = two_change_file(first, second, 10, 20);
  auto copied = FileView::make(node_of(1), H(9), g, r.sections, r.bytes);
  auto borrowed = FileView::make_borrowing(node_of(1), H(9), g, r.sections, r.bytes);
  ASSERT_TRUE(copied);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->bytes().data(), r.bytes.data());
  EXPECT_NE(copied->bytes().data(), r.bytes.data());
  const Bytes whole = copied->encode();
  Bytes pieces = borrowed->encode_head();
  pieces.insert(pieces.end(), borrowed->bytes().begin(), borrowed->bytes().end());
  EXPECT_EQ(pieces, whole);
  EXPECT_EQ(borrowed->encode(), whole);
  auto back = FileView::decode(pieces, node_of(1), H(9));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sections(), r.sections);
  EXPECT_TRUE(std::ranges::equal(back->bytes(), r.bytes));
  // It refuses what the copying one refuses.
  EXPECT_FALSE(FileView::make_borrowing(node_of(1), H(9), g, r.sections, to_bytes("other\n")));
}

// The view of a file one change inserted whole, made from its lines alone, is the view made of
// its graph and rendering: the same encoding, lines, positions and followers, its text read in
// the lines' own buffer. Lines that are not whole lines make none, as they make no view of the graph.
TEST(FileView, OfAWholeInsertIsTheViewOfItsGraph) {
  std::vector<Bytes> many;
  for (int i = 0; i < 3000; ++i) many.push_back(to_bytes("#define R" + std::to_string(i) + " " + std::to_string(i % 7) + "\n"));
  std::vector<Bytes> open = many;
  open.back() = to_bytes("no newline at the end");
  struct Case {
    const char* name;
    Lines lines;
  };
  const std::vector<Case> cases{
      {"one line", Lines::from_bytes(to_bytes("only\n"))},
      {"one line without its newline", Lines::from_bytes(to_bytes("only"))},
      {"lines of one buffer, repeated texts", Lines::from_bytes(to_bytes("a\nb\na\n\n\nb\n"))},
      {"many lines from slices", Lines::from_slices(many)},
      {"the last line open", Lines::from_slices(open)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileGraph g;
    g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), c.lines);
    Oracle oracle;
    const std::vector<Section> sections = graph::order(g, oracle);
    const Bytes bytes = lines::render(g, sections, testing::label_of);
    auto from_graph = FileView::make(node_of(1), H(9), g, sections, bytes);
    auto whole = FileView::of_whole_insert(node_of(1), H(9), H(1), c.lines);
    ASSERT_TRUE(from_graph);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->encode(), from_graph->encode());
    EXPECT_EQ(whole->bytes().data(), c.lines.text()->data());
    EXPECT_EQ(whole->sections(), sections);
    ASSERT_EQ(whole->line_count(), c.lines.len());
    for (std::size_t i = 0; i < whole->line_count(); ++i) {
      ASSERT_EQ(whole->position(A(1, static_cast<std::uint32_t>(i))), i);
      ASSERT_TRUE(std::ranges::equal(whole->line_text(i), c.lines.line(i)));
      const auto want = from_graph->followers(i);
      const auto got = whole->followers(i);
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << i;
    }
    EXPECT_FALSE(whole->position(A(1, static_cast<std::uint32_t>(c.lines.len()))));
    EXPECT_FALSE(whole->position(A(2, 0)));
  }
  // A newline inside a line, or no line at all.
  const ByteView joined[] = {as_bytes(std::string_view("a\nb")), as_bytes(std::string_view("c\n"))};
  EXPECT_FALSE(FileView::of_whole_insert(node_of(1), H(9), H(1), Lines::from_slices(std::span<const ByteView>(joined))));
  EXPECT_FALSE(FileView::of_whole_insert(node_of(1), H(9), H(1), Lines()));
}

TEST(FileView, RefusesWhatItCannotStandFor) {
  // Two concurrent inserts at one place: a conflict, which no view describes.
  FileGraph conflicted;
  conflicted.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n"}));
  conflicted.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"two\n"}));
  conflicted.insert_lines(H(3), 0, V(1, 0), V(1, 1), L({"three\n"}));
  const Rendered c = render(conflicted);
  EXPECT_FALSE(FileView::make(node_of(1), H(9), conflicted, c.sections, c.bytes));

  // A line without its newline in the middle of the text: lines and atoms no longer match.
  FileGraph joined;
  joined.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a", "b\n"}));
  const Rendered j = render(joined);
  EXPECT_FALSE(FileView::make(node_of(1), H(9), joined, j.sections, j.bytes));
  // Bytes other than the rendering.
  const FileGraph g = history();
  const Rendered r = render(g);
  EXPECT_FALSE(FileView::make(node_of(1), H(9), g, r.sections, to_bytes("a\nx\nC\ny\nd\n")));

  auto view = FileView::make(node_of(1), H(9), g, r.sections, r.bytes);
  ASSERT_TRUE(view);
  const Bytes good = view->encode();
  EXPECT_FALSE(FileView::decode(good, node_of(2), H(9)));  // another file
  EXPECT_FALSE(FileView::decode(good, node_of(1), H(8)));  // another graph of it
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(FileView::decode(ByteView(good).first(cut), node_of(1), H(9))) << cut;
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(FileView::decode(longer, node_of(1), H(9)));
}

}  // namespace
}  // namespace vek
