// The builder's frame: renames, removals of paths and directories, the path filter and the
// narrowed build.
#include <gtest/gtest.h>

#include "core/ops/snapshot/snapshot.hpp"
#include "core/store/blob_hash.hpp"
#include "tests/unit/snapshot_builder_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using K = PathChangeKind;
const NodeId kRoot{};

using SnapshotBuild = SnapshotBuilderTest;

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(SnapshotBuild, RenameWithoutAndWithEdits) {
  const Hash c1 = apply({mk_dir(node(1), kRoot, "d"), mk_file(node(2), node(1), "a"), mk_file(node(3), kRoot, "b"),
                         mk_file(node(4), kRoot, "c")},
                        {insert_at_start(node(2), numbered(0, 10)), insert_at_start(node(3), numbered(10, 20)),
                         insert_at_start(node(4), numbered(20, 30))});
  auto entries = base.tree_entries().second;
  // a moves untouched; b keeps 6 of 10 lines; c keeps 3 of 10.
  auto out = build({{"d/a2", scanned_file(numbered(0, 10))},
                    {"e/b2", scanned_file(numbered(10, 16) + "new 1\nnew 2\nnew 3\nnew 4\n")},
                    {"c2", scanned_file(numbered(20, 23) + "x\ny\nz\nw\nv\nu\nt\n")}});
  EXPECT_EQ(out.path_changes, changes_of({{"c", K::Removed}, {"c2", K::Added}, {"d/a2", K::Renamed}, {"e/b2", K::Renamed}}));
  // c2, then d/a2's move, then e/b2: the new directory e first.
  ASSERT_EQ(out.tree_ops.size(), 5u);
  EXPECT_EQ(out.tree_ops[0].tag, TreeOp::Tag::Create);
  EXPECT_EQ(out.tree_ops[1], TreeOp::move(node(2), entries->at("d/a").placement, node(1), "a2"));
  EXPECT_EQ(out.tree_ops[2].kind, NodeKind::Dir);
  EXPECT_EQ(out.tree_ops[3], TreeOp::move(node(3), entries->at("b").placement, out.tree_ops[2].node, "b2"));
  EXPECT_EQ(out.tree_ops[4], TreeOp::remove(node(4), entries->at("c").placement));
  // b's edits are against its old lines.
  bool b_edited = std::any_of(out.edits.begin(), out.edits.end(), [&](const Edit& e) {
    return e.node == node(3) && e.tag == Edit::Tag::Delete && e.atoms == std::vector<AtomRange>{{c1, 6, 10}};
  });
  EXPECT_TRUE(b_edited);
}

TEST_F(SnapshotBuild, RenameTiesAndEmptyFiles) {
  apply({mk_file(node(1), kRoot, "x1"), mk_file(node(2), kRoot, "x2"), mk_file(node(3), kRoot, "e1")},
        {insert_at_start(node(1), "same\n"), insert_at_start(node(2), "same\n")});
  auto out = build({{"y", scanned_file("same\n")}, {"e2", scanned_file("")}});
  EXPECT_EQ(out.path_changes, changes_of({{"e2", K::Renamed}, {"x2", K::Removed}, {"y", K::Renamed}}));
  EXPECT_EQ(out.tree_ops[1].node, node(1));  // the first removed path in byte order
}

TEST_F(SnapshotBuild, ManyCandidatesPairOnlyEqualContents) {
  std::vector<TreeOp> ops;
  std::vector<Edit> edits;
  for (int i = 0; i < 101; ++i) {
    ops.push_back(mk_file(node(static_cast<std::uint8_t>(i + 1)), kRoot, "old" + std::to_string(i)));
    edits.push_back(insert_at_start(node(static_cast<std::uint8_t>(i + 1)), numbered(0, 9) + "tail " + std::to_string(i) + "\n"));
  }
  apply(ops, edits);
  ScanMap scan;
  // Nine of ten lines kept: a rename by similarity, but 101 x 100 combinations is too many.
  for (int i = 0; i < 99; ++i) scan["new" + std::to_string(i)] = scanned_file(numbered(0, 9) + "other\n");
  scan["new99"] = scanned_file(numbered(0, 9) + "tail 7\n");
  auto out = build(scan);
  std::vector<PathChange> renamed;
  for (const auto& c : out.path_changes)
    if (c.kind == K::Renamed) renamed.push_back(c);
  EXPECT_EQ(renamed, changes_of({{"new99", K::Renamed}}));
}

TEST_F(SnapshotBuild, OpaqueRenamesNeedOneEqualVersion) {
  const Hash content = repo::blob_hash(as_bytes(std::string("\0a", 2)));
  apply({mk_file(node(1), kRoot, "one", Mode{false, true}), mk_file(node(2), kRoot, "two", Mode{false, true})},
        {Edit::replace(node(1), std::nullopt, content), Edit::replace(node(2), std::nullopt, content)});
  apply({}, {Edit::replace(node(2), content, change(0x77))});
  apply({}, {Edit::replace(node(2), content, change(0x78))});  // two has two versions now
  ScannedEntry known = scanned_file("");
  known.content_hash = change(0x78);
  auto out = build({{"p", scanned_file(std::string("\0a", 2))}, {"q", known}});
  EXPECT_EQ(out.path_changes, changes_of({{"p", K::Renamed}, {"q", K::Added}, {"two", K::Removed}}));
}

TEST_F(SnapshotBuild, DirectoriesAndThePathFilter) {
  apply({mk_dir(node(1), kRoot, "gone"), mk_file(node(2), node(1), "f"), mk_dir(node(3), kRoot, "kept"),
         mk_file(node(4), node(3), "f"), mk_file(node(5), node(3), "g"), mk_dir(node(6), kRoot, "out"),
         mk_file(node(7), node(6), "f")},
        {insert_at_start(node(2), "1\n"), insert_at_start(node(4), "2\n"), insert_at_start(node(5), "3\n"),
         insert_at_start(node(7), "4\n")});
  repo().config.filter_paths = {"gone", "kept"};
  auto out = build({{"kept/f", scanned_file("2\n")}});
  EXPECT_EQ(out.path_changes, changes_of({{"gone", K::Removed}, {"gone/f", K::Removed}, {"kept/g", K::Removed}}));
  for (const TreeOp& op : out.tree_ops) EXPECT_NE(op.node, node(6));
}

TEST_F(SnapshotBuild, NarrowedBuildAgreesWithThePlainOne) {
  apply({mk_dir(node(1), kRoot, "d"), mk_file(node(2), node(1), "a"), mk_file(node(3), node(1), "b"),
         mk_dir(node(4), kRoot, "e"), mk_file(node(5), node(4), "c"), mk_file(node(6), kRoot, "x")},
        {insert_at_start(node(2), "a\n"), insert_at_start(node(3), "b\n"), insert_at_start(node(5), "c\n"),
         insert_at_start(node(6), "x\n")});
  // d/a clean, d/b edited, e/c gone (and with it e), x clean but executable now, n new.
  ScanMap scan{{"d/a", scanned_clean()}, {"d/b", scanned_file("b\nb\n")}, {"n", scanned_file("n\n")},
               {"x", scanned_clean(true)}};
  NodeSet clean{node(2), node(6)};
  auto rendered = base.materialize_except(clean);
  const snapshot::CreatedByPath created{{"n", {node(20), NodeKind::File}}};
  auto narrowed = snapshot::build_change_narrowed(repo(), base, rendered, created, scan);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->path_changes, changes_of({{"d/b", K::Modified}, {"e", K::Removed}, {"e/c", K::Removed},
                                                {"n", K::Added}, {"x", K::ModeChanged}}));
  auto plain = snapshot::build_change_plain(repo(), base, rendered, created, scan);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path_changes, narrowed->path_changes);
  EXPECT_EQ(plain->edits, narrowed->edits);
  EXPECT_EQ(plain->tree_ops.size(), narrowed->tree_ops.size());
  // The same over a partial render, which lists only the files it rendered.
  std::vector<char> marks;
  for (const auto& [path, e] : *rendered.entries) marks.push_back(clean.contains(e.node) ? 1 : 0);
  const auto part = materialize_partial(base, marks);
  ASSERT_LT(part.files.size(), rendered.files.size());
  auto from_part = snapshot::build_change_narrowed(repo(), base, part, created, scan);
  ASSERT_TRUE(from_part);
  EXPECT_EQ(from_part->path_changes, narrowed->path_changes);
  EXPECT_EQ(from_part->edits, narrowed->edits);
  EXPECT_EQ(from_part->tree_ops.size(), narrowed->tree_ops.size());
  // The same again from the paths the walk for clean entries finds, over the render of the
  // entries that walk lists: the build and the render go over those lists alone.
  snapshot::NarrowedPaths paths;
  const auto marked = snapshot::clean_skip(*rendered.entries, scan, false, &paths);
  const auto listed = materialize_listed(base, marked.rest);
  EXPECT_EQ(listed.files, materialize_partial(base, marked.skip).files);
  auto from_walk = snapshot::build_change_narrowed(repo(), base, listed, created, scan, paths);
  ASSERT_TRUE(from_walk);
  EXPECT_EQ(from_walk->path_changes, narrowed->path_changes);
  EXPECT_EQ(from_walk->edits, narrowed->edits);
  EXPECT_EQ(from_walk->tree_ops.size(), narrowed->tree_ops.size());
}

// A new file in a base directory that no other changed path names, and one in a new
// directory below it: the build finds the base directories it is asked for, node and all.
TEST_F(SnapshotBuild, NewFilesGoUnderTheBaseDirectories) {
  apply({mk_dir(node(1), kRoot, "d"), mk_dir(node(2), node(1), "e"), mk_file(node(3), node(2), "a"),
         mk_dir(node(4), kRoot, "z"), mk_file(node(5), node(4), "b")},
        {insert_at_start(node(3), "a\n"), insert_at_start(node(5), "b\n")});
  ScanMap scan{{"d/e/a", scanned_clean()}, {"d/e/n", scanned_file("n\n")}, {"d/e/f/m", scanned_file("m\n")},
               {"z/b", scanned_clean()}};
  snapshot::NarrowedPaths paths;
  const auto marked = snapshot::clean_skip(*base.tree_entries().second, scan, false, &paths);
  const auto listed = materialize_listed(base, marked.rest);
  const snapshot::CreatedByPath none;
  auto out = snapshot::build_change_narrowed(repo(), base, listed, none, scan, paths);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->path_changes, changes_of({{"d/e/f/m", K::Added}, {"d/e/n", K::Added}}));
  // d/e/f is made under d/e's node, d/e/n put there: nothing else is created.
  ASSERT_EQ(out->tree_ops.size(), 3u);
  for (const TreeOp& op : out->tree_ops) EXPECT_EQ(op.tag, TreeOp::Tag::Create);
  EXPECT_EQ(out->tree_ops[0].kind, NodeKind::Dir);
  EXPECT_EQ(out->tree_ops[0].parent, node(2));
  EXPECT_EQ(out->tree_ops[1].parent, out->tree_ops[0].node);
  EXPECT_EQ(out->tree_ops[2].parent, node(2));
  auto plain = snapshot::build_change_plain(repo(), base, base.materialize_skipping(marked.skip), none, scan);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path_changes, out->path_changes);
  EXPECT_EQ(plain->edits.size(), out->edits.size());
}

}  // namespace
}  // namespace vek
