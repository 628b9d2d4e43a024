// The change builder's steps for one path: adds, modifications, kind and mode changes,
// opaque contents, line endings and conflicted files.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "core/store/blob_hash.hpp"
#include "tests/unit/snapshot_builder_fixture.hpp"

namespace vek {
namespace {

using namespace vek::testing;
using K = PathChangeKind;
// Runs the change builder on a base state and a scan of the working copy, then checks the change
// it emits. Tests put files into base with apply, describe the disk as a ScanMap and hand it to
// build; the result holds tree_ops for structure and modes, edits for content and path_changes
// with one kind per path. Assertions index these lists directly, so they rely on path order. A
// base path left out of the scan counts as removed.
const NodeId kRoot{};

using SnapshotPathSteps = SnapshotBuilderTest;

// known_dir gives the node of a base directory, with the root under the empty path, and null both
// for a file (a/b/f) and for a path that does not exist (c). No path is visited here, so the
// result lists must still be empty.
TEST_F(SnapshotPathSteps, FreshBuilderKnowsTheBaseDirectories) {
  apply({mk_dir(node(1), kRoot, "a"), mk_dir(node(2), node(1), "b"), mk_file(node(3), node(2), "f")});
  auto rendered = base.materialize();
  EXPECT_FALSE(State::has_conflicts(rendered));
  snapshot::CreatedByPath created;
  snapshot::ChangeBuilder b(repo(), base, rendered, created, {}, {});
  const std::vector<std::pair<std::string, std::optional<NodeId>>> dirs = {
      {"", NodeId{}}, {"a", node(1)}, {"a/b", node(2)}, {"a/b/f", std::nullopt}, {"c", std::nullopt}};
  for (const auto& [path, node] : dirs) {
    SCOPED_TRACE(path);
    const NodeId* known = b.known_dir(path);
    EXPECT_EQ(known != nullptr, node.has_value());
    if (known && node) {
      EXPECT_EQ(*known, *node);
    }
  }
  EXPECT_TRUE(b.tree_ops.empty());
  EXPECT_TRUE(b.edits.empty());
  EXPECT_TRUE(b.path_changes.empty());
}

// Seven tree ops come out: directories a and a/b, then c, bin, empty, late and link in path order.
// Mode holds the executable bit first and the opaque mark second, so c gets {true, false} and bin
// {false, true}.
TEST_F(SnapshotPathSteps, AddedFilesTextOpaqueAndEmpty) {
  // Puts a NUL on both sides of the probe's limit: the one at index 50 makes bin opaque, while
  // late has its NUL at index 8192, after 8192 plain bytes, and stays text.
  std::string nul_early(100, 'x'), nul_late(8192, 'x');
  nul_early[50] = '\0';
  nul_late += '\0';
  ScanMap scan{{"a/b/c", scanned_file("one\ntwo\n", true)},
               {"bin", scanned_file(nul_early)},
               {"empty", scanned_file("")},
               {"late", scanned_file(nul_late)},
               {"link", scanned_link("../target")}};
  auto out = build(scan);
  ASSERT_EQ(out.tree_ops.size(), 7u);
  // The missing directories first, top-down, then the file under them.
  EXPECT_EQ(out.tree_ops[0].name, "a");
  EXPECT_EQ(out.tree_ops[0].kind, NodeKind::Dir);
  EXPECT_EQ(out.tree_ops[0].parent, kRoot);
  EXPECT_EQ(out.tree_ops[1].name, "b");
  EXPECT_EQ(out.tree_ops[1].parent, out.tree_ops[0].node);
  EXPECT_EQ(out.tree_ops[2].name, "c");
  EXPECT_EQ(out.tree_ops[2].parent, out.tree_ops[1].node);
  EXPECT_EQ(out.tree_ops[2].mode, (Mode{true, false}));
  EXPECT_EQ(out.tree_ops[3].mode, (Mode{false, true}));   // bin
  EXPECT_EQ(out.tree_ops[4].mode, (Mode{false, false}));  // empty
  EXPECT_EQ(out.tree_ops[5].mode, (Mode{false, false}));  // late: the NUL lies past the probe
  EXPECT_EQ(out.tree_ops[6].kind, NodeKind::Symlink);
  EXPECT_EQ(out.tree_ops[6].mode, (Mode{false, true}));

  ASSERT_EQ(out.edits.size(), 4u);  // c, bin, late, link; nothing for the empty file
  EXPECT_EQ(out.edits[0].tag, Edit::Tag::Insert);
  EXPECT_EQ(out.edits[0].lines.len(), 2u);
  // Opaque content travels by hash: the edit names the blob and the bytes go to the store. A link
  // is held the same way, with its target as the content.
  EXPECT_EQ(out.edits[1], Edit::replace(out.tree_ops[3].node, std::nullopt, repo::blob_hash(as_bytes(nul_early))));
  EXPECT_TRUE(repo().store.contains(*out.edits[1].new_content));
  EXPECT_EQ(out.edits[2].tag, Edit::Tag::Insert);
  EXPECT_EQ(*out.edits[3].new_content, repo::blob_hash(as_bytes("../target")));
  EXPECT_EQ(out.stored_contents.size(), 2u);
  EXPECT_EQ(out.path_changes, changes_of({{"a/b/c", K::Added}, {"bin", K::Added}, {"empty", K::Added},
                                          {"late", K::Added}, {"link", K::Added}}));
}

TEST_F(SnapshotPathSteps, CreatedNodesKeepTheirIds) {
  // Maps a path to a node and kind already assigned to it. The id is reused only while the kind
  // agrees: f is a file on both sides and keeps node 9, but g was a symlink and is now scanned as
  // a file.
  snapshot::CreatedByPath created{{"f", {node(9), NodeKind::File}}, {"g", {node(10), NodeKind::Symlink}}};
  auto out = build({{"f", scanned_file("x\n")}, {"g", scanned_file("y\n")}}, created);
  EXPECT_EQ(out.tree_ops[0].node, node(9));
  EXPECT_NE(out.tree_ops[1].node, node(10));  // another kind: a new node
}

// A path with changed content is Modified even if its bit changed too (c); ModeChanged is for the
// bit alone (b). Both get a set_mode op, which also names the mode op found in the base entry.
TEST_F(SnapshotPathSteps, ModifiedTextAndExecutableBit) {
  const Hash c1 = apply({mk_file(node(1), kRoot, "a"), mk_file(node(2), kRoot, "b"), mk_file(node(3), kRoot, "c")},
                        {insert_at_start(node(1), "one\ntwo\n"), insert_at_start(node(2), "same\n"),
                         insert_at_start(node(3), "x\n")});
  auto out = build({{"a", scanned_file("one\nTWO\n")}, {"b", scanned_file("same\n", true)},
                    {"c", scanned_file("x\ny\n", true)}});
  EXPECT_EQ(out.path_changes, changes_of({{"a", K::Modified}, {"b", K::ModeChanged}, {"c", K::Modified}}));
  auto entries = base.tree_entries().second;
  ASSERT_EQ(out.tree_ops.size(), 2u);
  EXPECT_EQ(out.tree_ops[0], TreeOp::set_mode(node(2), *entries->at("b").mode_op, Mode{true, false}));
  EXPECT_EQ(out.tree_ops[1], TreeOp::set_mode(node(3), *entries->at("c").mode_op, Mode{true, false}));
  ASSERT_EQ(out.edits.size(), 3u);
  EXPECT_EQ(out.edits[0], Edit::remove(node(1), {AtomRange{c1, 1, 2}}));
  EXPECT_EQ(out.edits[1], Edit::insert(node(1), Vertex::at(c1, 0), Vertex::at(c1, 1), text("TWO\n")));
  EXPECT_EQ(out.edits[2], Edit::insert(node(3), Vertex::at(c1, 0), Vertex::end(), text("y\n")));

  // A clean entry costs nothing unless its bit changed.
  auto clean = build({{"a", scanned_clean()}, {"b", scanned_clean(true)}, {"c", scanned_file("x\n")}});
  EXPECT_EQ(clean.path_changes, changes_of({{"b", K::ModeChanged}}));
  EXPECT_TRUE(clean.edits.empty());
}

// Several changed texts are diffed side by side before the paths are visited: the edits are
// those each file gets when it is the only one changed, whatever else the step holds.
TEST_F(SnapshotPathSteps, TextsDiffedSideBySideGetTheEditsOfOneAtATime) {
  std::string long_text;
  // Only 37 distinct lines repeat over the 400, so a line has many possible partners, and the diff
  // must choose the same ones in both runs.
  for (int i = 0; i < 400; ++i) long_text += "line " + std::to_string(i % 37) + "\n";
  std::vector<TreeOp> ops;
  std::vector<Edit> edits;
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.bin", "e.txt", "f.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ops.push_back(mk_file(node(static_cast<std::uint8_t>(i + 1)), kRoot, names[i]));
    edits.push_back(insert_at_start(node(static_cast<std::uint8_t>(i + 1)), long_text));
  }
  apply(ops, edits);
  const auto edited = [&](std::size_t at, std::string_view with) {
    std::string t = long_text;
    t.insert(at, with);
    return t;
  };
  std::map<std::string, ScannedEntry> changed = {
      {"a.txt", scanned_file(edited(0, "first\n"))},
      {"b.txt", scanned_file(edited(long_text.size() / 2, "middle\nline 3\n"))},
      {"c.txt", scanned_file(long_text.substr(40) + "tail\n", true)},
      {"d.bin", scanned_file(edited(10, std::string(1, '\0')))},
      {"e.txt", scanned_file(long_text, true)},  // only its bit
      {"f.txt", scanned_file("")},
  };
  ScanMap all;
  for (const auto& [path, e] : changed) all.emplace(path, e);
  const auto together = build(all);
  std::vector<Edit> alone;
  std::vector<PathChange> alone_changes;
  // Builds with one file changed and the others marked clean, since a path missing from the scan
  // would be recorded as removed. The std::map yields sorted paths, so the joined results line up
  // with the joint build.
  for (const auto& [path, e] : changed) {
    ScanMap one;
    for (const auto& name : names) one.emplace(name, scanned_clean());
    one.insert_or_assign(path, e);
    auto out = build(one);
    for (auto& edit : out.edits) alone.push_back(std::move(edit));
    for (auto& c : out.path_changes) alone_changes.push_back(std::move(c));
  }
  EXPECT_EQ(together.edits, alone);
  EXPECT_EQ(together.path_changes, alone_changes);
}

TEST_F(SnapshotPathSteps, OpaqueContentAndBitBothKept) {
  // The explicit length 4 keeps the NUL; from the literal alone the string would end after "old".
  const Hash old = repo::blob_hash(as_bytes(std::string("old\0", 4)));
  apply({mk_file(node(1), kRoot, "bin", Mode{false, true})}, {Edit::replace(node(1), std::nullopt, old)});
  auto entries = base.tree_entries().second;
  std::string fresh("new\0", 4);
  auto out = build({{"bin", scanned_file(fresh, true)}});
  EXPECT_EQ(out.path_changes, changes_of({{"bin", K::Modified}}));
  ASSERT_EQ(out.edits.size(), 1u);
  EXPECT_EQ(out.edits[0], Edit::replace(node(1), old, repo::blob_hash(as_bytes(fresh))));
  ASSERT_EQ(out.tree_ops.size(), 1u);
  EXPECT_EQ(out.tree_ops[0], TreeOp::set_mode(node(1), *entries->at("bin").mode_op, Mode{true, true}));

  // The same content with only the bit changed.
  auto mode_only = build({{"bin", scanned_file(std::string("old\0", 4), true)}});
  EXPECT_EQ(mode_only.path_changes, changes_of({{"bin", K::ModeChanged}}));
  EXPECT_TRUE(mode_only.edits.empty());
  EXPECT_EQ(mode_only.stored_contents.at("bin"), old);
}

TEST_F(SnapshotPathSteps, TextAndOpaqueTurnIntoEachOther) {
  const Hash c1 = apply({mk_file(node(1), kRoot, "t"), mk_file(node(2), kRoot, "o", Mode{false, true})},
                        {insert_at_start(node(1), "a\nb\n"), Edit::replace(node(2), std::nullopt, change(0x40))});
  auto entries = base.tree_entries().second;
  std::string binary("\0bin", 4);
  auto out = build({{"o", scanned_file("now text\n", true)}, {"t", scanned_file(binary, true)}});
  EXPECT_EQ(out.path_changes, changes_of({{"o", K::Modified}, {"t", K::Modified}}));
  ASSERT_EQ(out.tree_ops.size(), 2u);
  EXPECT_EQ(out.tree_ops[0], TreeOp::set_mode(node(2), *entries->at("o").mode_op, Mode{true, false}));
  EXPECT_EQ(out.tree_ops[1], TreeOp::set_mode(node(1), *entries->at("t").mode_op, Mode{true, true}));
  ASSERT_EQ(out.edits.size(), 4u);
  EXPECT_EQ(out.edits[0], Edit::replace(node(2), change(0x40), std::nullopt));
  EXPECT_EQ(out.edits[1], Edit::insert(node(2), Vertex::start(), Vertex::end(), text("now text\n")));
  EXPECT_EQ(out.edits[2], Edit::remove(node(1), {AtomRange{c1, 0, 2}}));
  EXPECT_EQ(out.edits[3], Edit::replace(node(1), std::nullopt, repo::blob_hash(as_bytes(binary))));
}

// A file does not become a symlink in place: the old node is removed at its base placement and a
// node with another id is created. The path still reports a single Modified.
TEST_F(SnapshotPathSteps, KindChangeMakesANewNode) {
  apply({mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "x\n")});
  auto entries = base.tree_entries().second;
  auto out = build({{"f", scanned_link("elsewhere")}});
  EXPECT_EQ(out.path_changes, changes_of({{"f", K::Modified}}));
  ASSERT_EQ(out.tree_ops.size(), 2u);
  EXPECT_EQ(out.tree_ops[0], TreeOp::remove(node(1), entries->at("f").placement));
  EXPECT_EQ(out.tree_ops[1].tag, TreeOp::Tag::Create);
  EXPECT_EQ(out.tree_ops[1].kind, NodeKind::Symlink);
  EXPECT_NE(out.tree_ops[1].node, node(1));
}

// The attributes file comes from the same scan and applies at once. For *.txt, CRLF pairs become
// line feeds before comparison, so a.txt equals its base and reports nothing; b.bin matches no
// pattern, so its one CRLF makes it Modified.
TEST_F(SnapshotPathSteps, LineEndingsFollowTheEolAttribute) {
  apply({mk_file(node(1), kRoot, "a.txt"), mk_file(node(2), kRoot, "b.bin")},
        {insert_at_start(node(1), "one\ntwo\n"), insert_at_start(node(2), "one\ntwo\n")});
  auto out = build({{".vekattributes", scanned_file("*.txt eol=crlf\n")},
                    {"a.txt", scanned_file("one\r\ntwo\r\n")},
                    {"b.bin", scanned_file("one\r\ntwo\n")},
                    {"n.txt", scanned_file("x\r\ny\rz\r\n")}});
  EXPECT_EQ(out.path_changes,
            changes_of({{".vekattributes", K::Added}, {"b.bin", K::Modified}, {"n.txt", K::Added}}));
  const Edit& n = out.edits.back();
  ASSERT_EQ(n.tag, Edit::Tag::Insert);
  EXPECT_EQ(n.lines.len(), 2u);
  EXPECT_EQ(as_text(n.lines.line(0)), "x\n");
  EXPECT_EQ(as_text(n.lines.line(1)), "y\rz\n");  // a lone carriage return stays
}

// The binary attribute makes x.dat opaque although it holds no NUL. Its edit is the second one,
// because .vekattributes sorts first.
TEST_F(SnapshotPathSteps, BinaryAttributeAndNocompress) {
  auto out = build({{".vekattributes", scanned_file("*.dat binary nocompress\n")}, {"x.dat", scanned_file("text\n")}});
  ASSERT_EQ(out.edits.size(), 2u);
  EXPECT_EQ(out.edits[1].tag, Edit::Tag::Replace);
  EXPECT_EQ(out.tree_ops.back().mode, (Mode{false, true}));
}

// c1 writes "a\n"; c2 and c3, unaware of each other, each put a line after it.
class SnapshotConflicts : public SnapshotBuilderTest {
 protected:
  Hash c1, c2, c3;
  void SetUp() override {
    SnapshotBuilderTest::SetUp();
    c1 = apply({mk_file(node(1), kRoot, "f")}, {insert_at_start(node(1), "a\n")});
    c2 = apply({}, {Edit::insert(node(1), Vertex::at(c1, 0), Vertex::end(), text("x\n"))}, {c1});
    c3 = apply({}, {Edit::insert(node(1), Vertex::at(c1, 0), Vertex::end(), text("y\n"))}, {c1});
  }
  std::string rendered_text() { return as_string(base.materialize().files.at("f").content.bytes); }
};

// Text equal to the rendering counts as untouched. Markers kept with a line added are only
// reported as ConflictEdited, with no edits and no conflict touched; text without the markers
// resolves the conflict.
TEST_F(SnapshotConflicts, UntouchedEditedAndResolved) {
  const std::string marked = rendered_text();
  ASSERT_TRUE(marked.find("<<<<<<< vek conflict") != std::string::npos) << marked;
  EXPECT_TRUE(State::has_conflicts(base.materialize()));

  auto untouched = build({{"f", scanned_file(marked)}});
  EXPECT_TRUE(untouched.path_changes.empty());
  EXPECT_TRUE(untouched.edits.empty());

  auto edited = build({{"f", scanned_file(marked + "more\n")}});
  EXPECT_EQ(edited.path_changes, changes_of({{"f", K::ConflictEdited}}));
  EXPECT_TRUE(edited.edits.empty());
  EXPECT_EQ(edited.touches_conflict, 0);

  // A resolution becomes ordinary edits on f, and extra_deps names c2 and c3, the changes whose
  // lines were in conflict.
  auto resolved = build({{"f", scanned_file("a\nx\ny\n")}});
  EXPECT_EQ(resolved.path_changes, changes_of({{"f", K::Resolved}}));
  EXPECT_EQ(resolved.touches_conflict, 1);
  ASSERT_FALSE(resolved.edits.empty());
  EXPECT_EQ(resolved.edits[0].tag, Edit::Tag::Delete);  // the conflict's lines first
  std::vector<Hash> extra = resolved.extra_deps;
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ(extra, (std::vector<Hash>{c2, c3}));
}

TEST_F(SnapshotConflicts, RemovingConflictedOrCandidateFilesTouchesConflicts) {
  auto removed = build({});
  EXPECT_EQ(removed.path_changes, changes_of({{"f", K::Removed}}));
  EXPECT_EQ(removed.touches_conflict, 1);
}

// Here the name decides: f.vek-conflict-1 is an empty file without conflicting edits, yet removing
// it counts as touching a conflict. The second build keeps it and removes g, which leaves the
// count at 0.
TEST_F(SnapshotPathSteps, RemovingAConflictCandidateTouchesConflicts) {
  apply({mk_file(node(1), kRoot, "f.vek-conflict-1"), mk_file(node(2), kRoot, "g")});
  auto out = build({{"g", scanned_file("")}});
  EXPECT_EQ(out.path_changes, changes_of({{"f.vek-conflict-1", K::Removed}}));
  EXPECT_EQ(out.touches_conflict, 1);
  auto plain = build({{"f.vek-conflict-1", scanned_file("")}});
  EXPECT_EQ(plain.touches_conflict, 0);
}

// A derived id follows from seed, path and kind, so a file and a directory at one path differ. Two
// imports of the same scan with one seed must agree on their tree ops, starting with directory a,
// which a/b needs as its parent.
TEST_F(SnapshotPathSteps, DeterministicNodeIds) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  EXPECT_EQ(snapshot::derived_node_id(seed, "a/b", NodeKind::File), snapshot::derived_node_id(seed, "a/b", NodeKind::File));
  EXPECT_NE(snapshot::derived_node_id(seed, "a/b", NodeKind::File), snapshot::derived_node_id(seed, "a/b", NodeKind::Dir));
  auto rendered = base.materialize();
  ScanMap scan{{"a/b", scanned_file("x\n")}, {"c", scanned_link("t")}};
  auto one = snapshot::build_change_for_import(repo(), base, rendered, scan, nullptr, seed);
  auto two = snapshot::build_change_for_import(repo(), base, rendered, scan, nullptr, seed);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->tree_ops, two->tree_ops);
  EXPECT_EQ(one->tree_ops[0].node, snapshot::derived_node_id(seed, "a", NodeKind::Dir));
}

}  // namespace
}  // namespace vek
