/*
 * Renders states into path-keyed entries and checks their contents, conflicts and problems. Each
 * test builds a State from chosen changes, then materializes it whole, for one path, or with some
 * plain text files left out. The ways of leaving files out (a node set, marks by position, a list
 * of entries) must agree with the full render on whatever they do render. The remaining tests look
 * at conflicts within one file, at reserved names, and at states that lack the graphs a render
 * needs.
 */
#include <gtest/gtest.h>

#include "core/util/thread_pool.hpp"
#include "tests/unit/state_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
const NodeId kRoot{};

TEST(Materialize, EmptyState) {
  State s = State::new_full();
  auto m = s.materialize();
  EXPECT_TRUE(m.files.empty());
  EXPECT_TRUE(m.problems.empty());
  EXPECT_TRUE(m.unrendered.empty());
}

// Covers one entry of each kind and a file that has no graph. The first Mode flag is exec and the
// second opaque; an opaque file is held as versions by hash, like a link or a subrepo, and not as
// text.
TEST(Materialize, KindsOfEntries) {
  const NodeId text_file = node(1), no_graph = node(2), link = node(3), dir = node(4), opaque = node(5),
               sub = node(6);
  State s = State::new_full();
  s.apply_change(change(1),
                 mk_change({},
                           {mk_file(text_file, kRoot, "a.txt", Mode{true, false}), mk_file(no_graph, kRoot, "empty"),
                            TreeOp::create(link, NodeKind::Symlink, {}, kRoot, "link"), mk_dir(dir, kRoot, "d"),
                            mk_file(opaque, dir, "blob.bin", Mode{false, true}),
                            TreeOp::create(sub, NodeKind::Subrepo, {}, dir, "sub")},
                           {insert_at_start(text_file, "one\ntwo\n"), Edit::replace(link, std::nullopt, change(0x10)),
                            Edit::replace(opaque, std::nullopt, change(0x11)),
                            Edit::replace(sub, std::nullopt, change(0x12))}));
  // With no dependencies this change is concurrent with the first, so the link keeps both
  // contents.
  s.apply_change(change(2), mk_change({}, {}, {Edit::replace(link, std::nullopt, change(0x20))}));
  auto m = s.materialize();
  // Directories are entries of their own, so d is counted beside the four files and links and the
  // subrepo.
  ASSERT_EQ(m.files.size(), 6u);
  std::vector<std::string> order;
  for (const auto& [p, f] : m.files) order.push_back(p);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "d", "d/blob.bin", "d/sub", "empty", "link"}));

  const auto& a = m.files.at("a.txt");
  EXPECT_EQ(a.content.kind, MaterializedContent::Kind::Text);
  EXPECT_EQ(as_string(a.content.bytes), "one\ntwo\n");
  EXPECT_TRUE(a.mode.exec);
  EXPECT_FALSE(a.is_conflicted());
  EXPECT_EQ(a.node, text_file);

  // A file whose node received no edit renders as empty text instead of failing for want of a
  // graph.
  const auto& e = m.files.at("empty");
  EXPECT_TRUE(e.content.bytes.empty());
  EXPECT_TRUE(e.content.sections.empty());
  EXPECT_FALSE(e.is_conflicted());

  const auto& l = m.files.at("link");  // two concurrent contents
  EXPECT_EQ(l.content.versions, (std::vector<Hash>{change(0x10), change(0x20)}));
  EXPECT_TRUE(l.is_conflicted());
  EXPECT_EQ(m.files.at("d/blob.bin").content.versions, std::vector<Hash>{change(0x11)});
  EXPECT_FALSE(m.files.at("d/blob.bin").is_conflicted());
  EXPECT_EQ(m.files.at("d/sub").kind, NodeKind::Subrepo);
  EXPECT_EQ(m.files.at("d").content.kind, MaterializedContent::Kind::Directory);
  EXPECT_FALSE(m.files.at("d").is_conflicted());

  // Leaving files unrendered: only plain text files are skipped.
  NodeSet skip{text_file, link, opaque};
  // The link and the opaque file are in the skip set too, yet keep their versions: there is no
  // text to render for them, so nothing would be saved.
  auto x = s.materialize_except(skip);
  EXPECT_EQ(x.unrendered, std::set<std::string>{"a.txt"});
  EXPECT_TRUE(x.files.at("a.txt").content.bytes.empty());
  // Mode comes from the tree, so it is present even where the text was left out.
  EXPECT_TRUE(x.files.at("a.txt").mode.exec);
  EXPECT_EQ(x.files.at("link").content.versions.size(), 2u);
  EXPECT_EQ(x.files.at("d/blob.bin").content.versions.size(), 1u);

  auto one = s.materialize_path("d/blob.bin");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->second, m.files.at("d/blob.bin"));
  EXPECT_FALSE(s.materialize_path("d/nothing"));
  // The result holds just the file handed in, and the other entries are not reported as
  // unrendered.
  auto built = MaterializedState::from_entries(x.entries, x.problems, {*one});
  EXPECT_EQ(built.files.size(), 1u);
  EXPECT_TRUE(built.unrendered.empty());
}

// Everything but the directories and versioned contents left unrendered (a status of a few
// edits served from kept views): the same entries as a full render, and no worker started.
TEST(Materialize, SkippingEveryTextFileRendersTheRestInPlace) {
  State s = State::new_full();
  std::vector<TreeOp> ops;
  std::vector<Edit> edits;
  NodeSet texts;
  // Three ranges of node ids, 1 to 64, 65 to 128 and 129 to 192, keep directories, files and links
  // apart and still fit in one byte. The link contents run from 0x80 to 0xbf.
  for (std::uint64_t i = 0; i < 64; ++i) {
    const NodeId dir = node(static_cast<std::uint8_t>(1 + i)), file = node(static_cast<std::uint8_t>(65 + i)),
                 link = node(static_cast<std::uint8_t>(129 + i));
    ops.push_back(mk_dir(dir, kRoot, "d" + std::to_string(i)));
    ops.push_back(mk_file(file, dir, "f.txt"));
    ops.push_back(TreeOp::create(link, NodeKind::Symlink, {}, dir, "link"));
    edits.push_back(insert_at_start(file, "line " + std::to_string(i) + "\n"));
    edits.push_back(Edit::replace(link, std::nullopt, change(static_cast<std::uint8_t>(0x80 + i))));
    texts.insert(file);
  }
  s.apply_change(change(1), mk_change({}, ops, edits));
  // Asked first: the full render below may start the pool.
  const std::size_t before = util::pool::started_workers();
  const auto part = s.materialize_except(texts);
  // Compared with the earlier count and not with zero, because another test in the same process
  // may have started workers already.
  EXPECT_EQ(util::pool::started_workers(), before);
  const auto full = s.materialize();
  ASSERT_EQ(part.files.size(), full.files.size());
  EXPECT_EQ(part.unrendered.size(), texts.size());
  for (const auto& [path, f] : full.files) {
    SCOPED_TRACE(path);
    if (part.unrendered.contains(path)) {
      // A skipped file still has its entry, only without bytes, which is why both maps have the
      // same size.
      EXPECT_TRUE(part.files.at(path).content.bytes.empty());
      EXPECT_EQ(f.content.kind, MaterializedContent::Kind::Text);
    } else {
      EXPECT_EQ(part.files.at(path), f);
    }
  }
}

// A partial render made whole is the render that skips the same entries, whatever is marked:
// only plain text files are left out, and is_unrendered answers alike in both forms.
TEST(Materialize, PartialMadeWholeIsTheSkippingRender) {
  const NodeId a = node(1), empty = node(2), link = node(3), dir = node(4), opaque = node(5), b = node(6);
  State s = State::new_full();
  s.apply_change(change(1),
                 mk_change({},
                           {mk_file(a, kRoot, "a.txt", Mode{true, false}), mk_file(empty, kRoot, "empty"),
                            TreeOp::create(link, NodeKind::Symlink, {}, kRoot, "link"), mk_dir(dir, kRoot, "d"),
                            mk_file(opaque, dir, "blob.bin", Mode{false, true}), mk_file(b, dir, "b.txt")},
                           {insert_at_start(a, "one\ntwo\n"), Edit::replace(link, std::nullopt, change(0x10)),
                            Edit::replace(opaque, std::nullopt, change(0x11)), insert_at_start(b, "b\n")}));
  // Entries in path order: a.txt, d, d/b.txt, d/blob.bin, empty, link.
  const std::vector<std::vector<char>> marks = {
      {0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 0}, {0, 1, 1, 0, 1, 0}, {0, 0, 0, 1, 0, 1}};
  // A mark is matched to an entry by its position in path order. Marks on d, d/blob.bin and link
  // have no effect. With all six set, three plain texts are left out: a.txt, d/b.txt and empty.
  for (const auto& skip : marks) {
    // The marks are turned into ints so that they print as numbers. The leading colons are needed
    // because plain testing would find vek::testing here.
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>(skip.begin(), skip.end())));
    const MaterializedState whole = s.materialize_skipping(skip);
    // The two forms differ in how they show a skipped file: the partial one has no entry for it in
    // files, the whole one has an entry without bytes and lists the path in unrendered.
    MaterializedState part = materialize_partial(s, skip);
    EXPECT_TRUE(part.partial);
    EXPECT_TRUE(part.unrendered.empty());
    // With all six marks set this is 3 + 3 = 6.
    EXPECT_EQ(part.files.size() + whole.unrendered.size(), whole.files.size());
    for (const auto& [path, f] : whole.files) {
      SCOPED_TRACE(path);
      EXPECT_EQ(part.is_unrendered(path), whole.is_unrendered(path));
      EXPECT_EQ(part.files.contains(path), !whole.unrendered.contains(path));
    }
    // Being absent from files is not enough to count as unrendered; the path must also name an
    // entry of the tree.
    EXPECT_FALSE(part.is_unrendered("not/there"));
    EXPECT_EQ(State::has_conflicts(part), State::has_conflicts(whole));
    // Given the entries to render instead of the marks: every entry but the marked plain texts.
    std::vector<const TreeEntries::value_type*> listed;
    std::size_t i = 0;
    for (const auto& item : *whole.entries)
      if (!skip[i++] || item.second.kind != NodeKind::File || item.second.mode.opaque) listed.push_back(&item);
    // The list points into the entries of whole, which must stay alive while it is used.
    const MaterializedState from_list = materialize_listed(s, listed);
    EXPECT_TRUE(from_list.partial);
    EXPECT_EQ(from_list.files, part.files);
    EXPECT_EQ(from_list.problems, part.problems);
    // Changes part in place, so the checks of the partial form have to come before it.
    part.make_whole();
    EXPECT_FALSE(part.partial);
    EXPECT_EQ(part.files, whole.files);
    EXPECT_EQ(part.unrendered, whole.unrendered);
  }
}

// A deletes nothing yet: it writes three lines. B deletes the middle one; C, unaware of B,
// writes a line right after it.
State delete_conflict_state() {
  const Hash A = change(1), B = change(2), C = change(3);
  State s = State::new_full();
  s.apply_change(A, mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\nb\nc\n")}));
  s.apply_change(B, mk_change({A}, {}, {Edit::remove(node(1), {AtomRange{A, 1, 2}})}));
  // The new line is anchored between atoms 1 and 2, and atom 1 is the line that B deletes. Neither
  // change knows of the other, so it is unclear whether the new line should survive.
  s.apply_change(C, mk_change({A}, {}, {Edit::insert(node(1), Vertex::at(A, 1), Vertex::at(A, 2), text("new\n"))}));
  return s;
}

TEST(Materialize, DeleteConflictIsAConflict) {
  State s = delete_conflict_state();
  auto m = s.materialize();
  const auto& f = m.files.at("f");
  EXPECT_TRUE(f.is_conflicted());
  auto [bytes, conflicted] = s.render_text(node(1));
  EXPECT_TRUE(conflicted);
  EXPECT_EQ(bytes, f.content.bytes);
  // The rendered text itself tells the reader about the deletion, beside the flag.
  EXPECT_NE(as_string(bytes).find("deleted by change"), std::string::npos);

  auto base = s.file_diff_base(node(1));
  // Three changes take part: the writer of the deleted line, its deleter, and the writer of the
  // line after it. Of the atoms, just the new line counts as conflicting; "a" and "c" stay clean.
  EXPECT_EQ(base.conflict_changes, (std::vector<Hash>{change(1), change(2), change(3)}));
  EXPECT_EQ(base.conflict_atoms, std::vector<AtomId>{(AtomId{change(3), 0})});
  ASSERT_EQ(base.clean.size(), 2u);
  EXPECT_EQ(as_string(base.clean[0].second), "a\n");

  auto lines = s.file_lines_with_vertices(node(1));
  // The lines are a, new and c: the deleted one is left out, and so is the conflict text that
  // render_text adds.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(as_string(lines[1].second), "new\n");
}

// The plain case beside the conflict above: both lines are clean, under atom ids 0 and 1.
TEST(Materialize, DiffBaseWithoutConflictsIsAllClean) {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "x\ny\n")}));
  auto base = s.file_diff_base(node(1));
  ASSERT_EQ(base.clean.size(), 2u);
  EXPECT_EQ(base.clean[1].first, (AtomId{change(1), 1}));
  EXPECT_TRUE(base.conflict_atoms.empty());
  EXPECT_TRUE(base.conflict_changes.empty());
  // A node the state knows nothing of gives empty results from all three readers, and not a
  // failure.
  auto none = s.file_diff_base(node(7));
  EXPECT_TRUE(none.clean.empty());
  EXPECT_TRUE(s.file_lines_with_vertices(node(7)).empty());
  EXPECT_EQ(s.render_text(node(7)), (std::pair<Bytes, bool>{Bytes{}, false}));
}

// The reserved directory takes its contents with it: config has an ordinary name but is left out
// as well. One problem is reported for the two missing entries.
TEST(Materialize, ReservedNamesAreNeverMaterialized) {
  State s = State::new_full();
  s.apply_change(change(1), mk_change({}, {mk_dir(node(1), kRoot, ".git"), mk_file(node(2), node(1), "config"),
                                           mk_file(node(3), kRoot, "ok")},
                                      {insert_at_start(node(2), "[core]\n"), insert_at_start(node(3), "ok\n")}));
  auto m = s.materialize();
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files.count("ok"), 1u);
  ASSERT_EQ(m.problems.size(), 1u);
  EXPECT_EQ(m.problems[0].kind, TreeProblem::Kind::Reserved);
}

// The insert was queued, since node 1 had no graph when the change came, so there is no text to
// render and a full render must stop with a message rather than give an empty file.
TEST(MaterializeDeathTest, HistoryOnlyNeedsEveryGraph) {
  State s = State::new_history_only();
  s.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}));
  EXPECT_DEATH((void)s.materialize(),
               "materializing a state needs every file graph; this state was loaded for history only");
  // With that node left unrendered, the rest can be materialized.
  NodeSet skip{node(1)};
  auto m = s.materialize_except(skip);
  EXPECT_EQ(m.unrendered, std::set<std::string>{"f"});
  // A history-only state holding no unbuilt graph passes.
  State h = State::new_history_only();
  // The graph has to be there before the change is applied: the insert then goes straight into it
  // and nothing is deferred.
  h.graphs[node(1)] = std::make_shared<FileGraph>();
  h.apply_change(change(1), mk_change({}, {mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")}));
  EXPECT_EQ(as_string(h.materialize().files.at("f").content.bytes), "a\n");
}

}  // namespace
}  // namespace vek
