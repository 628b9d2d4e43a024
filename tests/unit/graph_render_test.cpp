/*
 * Checks the text and the buffer size that rendering produces from a graph and a list of sections.
 * The graph supplies each line's bytes and deleters, while the sections alone decide which atoms
 * appear and in what order. Some tests build sections by hand, so they exercise rendering apart
 * from ordering. Others fill a graph, declare dependencies in an Oracle and pass both to
 * graph::order, whose sections are then rendered.
 */
#include "core/graph/render.hpp"

#include <gtest/gtest.h>

#include "tests/unit/graph_fixture.hpp"

namespace vek {
namespace {
using namespace vek::testing;

// One graph holding every line the cases use: change 1 inserted a, b, c (c without a final
// newline); change 2 inserted p, q2 lacks a newline; change 3 inserted x; change 4 deleted b.
FileGraph lines_graph() {
  FileGraph g = FileGraph::bare();
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n", "c"}));
  // All three inserts share the same start and end, so their order is open here; each case fixes
  // it through its sections.
  g.insert_lines(H(2), 0, Vertex::start(), Vertex::end(), L({"p\n", "q2"}));
  g.insert_lines(H(3), 0, Vertex::start(), Vertex::end(), L({"x\n"}));
  // Deleting b does not take its text away: a plain run that lists A(1, 1) is still expected to
  // print it.
  g.delete_range(H(4), AtomRange{H(1), 1, 2});
  g.delete_range(H(6), AtomRange{H(1), 1, 2});
  return g;
}

// A missing final newline is filled in only where a marker follows. Thus c before a conflict
// becomes "c\n", but q2 followed by another run gives "q2x\n", and a closing c stays bare. Both
// kinds of conflict share one count, so a delete conflict and an ordinary one are numbered 1 of 2
// and 2 of 2. An empty side keeps its header, with no change named.
TEST(Render, SectionsRenderByteForByte) {
  const FileGraph g = lines_graph();
  struct Case {
    const char* what;
    std::vector<Section> sections;
    std::string text;
  } cases[] = {
      {"no sections", {}, ""},
      {"one run", {RunOf({A(1, 0), A(1, 1), A(1, 2)})}, "a\nb\nc"},
      {"unknown atom adds nothing", {RunOf({A(1, 0), A(9, 9), A(1, 2)})}, "a\nc"},
      {"runs one after another", {RunOf({A(1, 0)}), RunOf({A(2, 0), A(2, 1)}), RunOf({A(3, 0)})}, "a\np\nq2x\n"},
      {"two-sided conflict",
       {RunOf({A(1, 0)}), Conflict({{A(2, 0)}, {A(3, 0)}}), RunOf({A(1, 1)})},
       "a\n"
       "<<<<<<< vek conflict 1 of 1, side 1 of 2: change C2\n"
       "p\n"
       "======= vek conflict 1 of 1, side 2 of 2: change C3\n"
       "x\n"
       ">>>>>>> vek conflict 1 of 1 end\n"
       "b\n"},
      {"three sides, side without final newline",
       {Conflict({{A(2, 0), A(2, 1)}, {A(3, 0)}, {A(1, 2)}})},
       "<<<<<<< vek conflict 1 of 1, side 1 of 3: change C2\n"
       "p\nq2\n"
       "======= vek conflict 1 of 1, side 2 of 3: change C3\n"
       "x\n"
       "======= vek conflict 1 of 1, side 3 of 3: change C1\n"
       "c\n"
       ">>>>>>> vek conflict 1 of 1 end\n"},
      {"text before a conflict lacks a newline",
       {RunOf({A(1, 2)}), Conflict({{A(2, 0)}, {A(3, 0)}})},
       "c\n"
       "<<<<<<< vek conflict 1 of 1, side 1 of 2: change C2\n"
       "p\n"
       "======= vek conflict 1 of 1, side 2 of 2: change C3\n"
       "x\n"
       ">>>>>>> vek conflict 1 of 1 end\n"},
      {"delete conflict and conflict count together",
       {RunOf({A(1, 0)}), DelConflict({A(1, 1)}, {A(3, 0)}), Conflict({{A(2, 0)}, {A(2, 1)}}), RunOf({A(1, 2)})},
       "a\n"
       "<<<<<<< vek conflict 1 of 2, side 1 of 2: deleted by change C4\n"
       "-------\n"
       "b\n"
       "======= vek conflict 1 of 2, side 2 of 2: change C3\n"
       "x\n"
       ">>>>>>> vek conflict 1 of 2 end\n"
       "<<<<<<< vek conflict 2 of 2, side 1 of 2: change C2\n"
       "p\n"
       "======= vek conflict 2 of 2, side 2 of 2: change C2\n"
       "q2\n"
       ">>>>>>> vek conflict 2 of 2 end\n"
       "c"},
      {"delete conflict with nothing after",
       {DelConflict({A(1, 1)}, {})},
       "<<<<<<< vek conflict 1 of 1, side 1 of 2: deleted by change C4\n"
       "-------\n"
       "b\n"
       "======= vek conflict 1 of 1, side 2 of 2: change \n"
       ">>>>>>> vek conflict 1 of 1 end\n"},
      {"deleted line without deleters",
       {DelConflict({A(1, 0)}, {A(2, 1)})},
       "<<<<<<< vek conflict 1 of 1, side 1 of 2: deleted by change \n"
       "-------\n"
       "a\n"
       "======= vek conflict 1 of 1, side 2 of 2: change C2\n"
       "q2\n"
       ">>>>>>> vek conflict 1 of 1 end\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_text(g, c.sections), c.text) << c.what;
}

// A file of runs alone, however short, is written into a buffer of exactly its size.
TEST(Render, RunsAreWrittenAtTheirSize) {
  const FileGraph g = lines_graph();
  // The expected sizes are 5 bytes for "a\nb\nc" and 4 for "p\na\n"; the unknown atom A(9, 9) must
  // add nothing to the size either.
  const std::vector<std::vector<Section>> cases{
      {RunOf({A(1, 0), A(1, 1), A(1, 2)})},
      {RunOf({A(2, 0)}), RunOf({A(9, 9), A(1, 0)})},
  };
  for (const auto& sections : cases) {
    const Bytes bytes = lines::render(g, sections, label_of);
    // An empty buffer could meet the capacity check below with 0 equal to 0, so it is ruled out
    // first.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.capacity(), bytes.size());
  }
}

// A long file is sized before it is written: the same text as line by line, conflicts and all,
// in a buffer of about its size, not one grown by doubling past it.
TEST(Render, LongFileIsSizedBeforeItIsWritten) {
  std::vector<Bytes> lines;
  std::string expected;
  for (int i = 0; i < 6000; ++i) {
    // Line lengths vary from 23 bytes at i = 0 to 30 at i = 5999, so the line count alone does not
    // give the size.
    lines.push_back(to_bytes("#define REG_" + std::to_string(i) + "_MASK 0x" + std::to_string(i * 7) + "\n"));
    expected += std::string(lines.back().begin(), lines.back().end());
  }
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), Lines::from_slices(lines));
  // Atom 5999 is the last of the 6000 lines. Changes 2 and 3 both attach after it and neither
  // depends on the other, which makes them two sides of one conflict.
  g.insert_lines(H(2), 0, V(1, 5999), Vertex::end(), L({"two"}));
  g.insert_lines(H(3), 0, V(1, 5999), Vertex::end(), L({"three\n"}));
  Oracle o;
  o.depends(2, 1);
  o.depends(3, 1);
  const std::vector<Section> sections = graph::order(g, o);
  // The local vector does not hide the namespace of the same name, because lookup before ::
  // ignores variables.
  const Bytes bytes = lines::render(g, sections, label_of);
  expected +=
      "<<<<<<< vek conflict 1 of 1, side 1 of 2: change C2\n"
      "two\n"
      "======= vek conflict 1 of 1, side 2 of 2: change C3\n"
      "three\n"
      ">>>>>>> vek conflict 1 of 1 end\n";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // The 6000 lines take 177,301 bytes, so doubling through powers of two would end at 262,144, far
  // beyond this allowance.
  EXPECT_LE(bytes.capacity(), bytes.size() + 1024);
  // The plain run of the same lines: exactly its size.
  std::vector<AtomId> run;
  for (std::uint32_t i = 0; i < 6000; ++i) run.push_back(A(1, i));
  const std::vector<Section> one_run{RunOf(run)};
  const Bytes plain = lines::render(g, one_run, label_of);
  // No generated line contains "<", so the offset of the first marker is the length of the plain
  // text.
  EXPECT_EQ(plain.size(), expected.find("<<<<<<<"));
  EXPECT_EQ(plain.capacity(), plain.size());
}

TEST(Render, OrderedConflictRendersWithMarkers) {
  Oracle o;
  FileGraph g;
  g.insert_lines(H(1), 0, Vertex::start(), Vertex::end(), L({"a\n", "b\n"}));
  // Change 3 goes in before change 2, yet C2 is expected as side 1: the sides do not follow
  // insertion order.
  g.insert_lines(H(3), 0, V(1, 0), V(1, 1), L({"q\n"}));
  g.insert_lines(H(2), 0, V(1, 0), V(1, 1), L({"p"}));
  o.depends(2, 1);
  o.depends(3, 1);
  EXPECT_EQ(render_text(g, graph::order(g, o)),
            "a\n"
            "<<<<<<< vek conflict 1 of 1, side 1 of 2: change C2\n"
            "p\n"
            "======= vek conflict 1 of 1, side 2 of 2: change C3\n"
            "q\n"
            ">>>>>>> vek conflict 1 of 1 end\n"
            "b\n");
}

}  // namespace
}  // namespace vek
