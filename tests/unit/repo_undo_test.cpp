/*
 * Exercises undo on operation chains whose views are edited by hand and recorded directly, then
 * looks at where the head lands. Undo passes over snapshots, which here have a command ending in
 * "(snapshot)", and goes to the first parent of the newest other operation. The initial operation
 * is the floor: with nothing but snapshots above it, undo fails.
 */
#include <gtest/gtest.h>

#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using RepoUndo = StatesRepoFixture;

// The head is read again on each call, so successive calls form a linear chain. The checks are
// EXPECT because ASSERT needs a function returning void.
Hash record(Repo& r, const std::string& what, View v) {
  auto p = r.current_op();
  EXPECT_TRUE(p.has_value());
  auto h = r.record_op(p->first, what, std::move(v));
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return *h;
}

TEST_F(RepoUndo, OnlyInitIsNothingToUndo) {
  Repo r = init_repo();
  std::string before = read(r.repo_dir / "ops/head");
  auto u = r.undo();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().to_string(), "nothing to undo");
  EXPECT_EQ(read(r.repo_dir / "ops/head"), before);
}

TEST_F(RepoUndo, StepsBackOverSnapshotsToTheNewestRealOperation) {
  Repo r = init_repo();
  auto [init_hash, init_op] = head(r);
  View v = init_op.view;
  v.bookmarks["topic"] = v.bookmarks.at("main");
  Hash created = record(r, "vek bookmark create topic", v);
  v.workspaces[r.workspace_id] = put_change(r, {}, "edited");
  // The chain is now init, bookmark create, snapshot. Undo skips the snapshot, takes back the
  // create and returns the operation it lands on, init.
  record(r, "vek status (snapshot)", v);
  auto u = r.undo();
  ASSERT_TRUE(u.has_value()) << u.error().to_string();
  EXPECT_EQ(u->command, "vek init");
  EXPECT_EQ(head(r).first, init_hash);
  (void)created;
  // Back at the root: nothing more to undo.
  EXPECT_EQ(r.undo().error().to_string(), "nothing to undo");
}

TEST_F(RepoUndo, SnapshotThenCommitUndoesTheCommitOnly) {
  Repo r = init_repo();
  View v = head(r).second.view;
  v.workspaces[r.workspace_id] = put_change(r, {}, "snap");
  Hash snap = record(r, "vek commit (snapshot)", v);
  v.bookmarks["main"] = put_state(r, {put_change(r, {}, "c")});
  record(r, "vek commit -m c", v);
  ASSERT_TRUE(r.undo().has_value());
  EXPECT_EQ(head(r).first, snap);
  // A second undo goes further back past the snapshot: there is no redo.
  auto second = r.undo();
  // Only init lies below the snapshot, and a snapshot does not count as something to undo.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "nothing to undo");
}

TEST_F(RepoUndo, MergeHeadGoesBackToItsFirstParentAndOpLogFollowsFirstParents) {
  Repo a = init_repo();
  Repo b = open_repo();
  auto [p, base] = head(a);
  View va = base.view, vb = base.view;
  va.tags["a"] = base.view.bookmarks.at("main");
  vb.tags["b"] = base.view.bookmarks.at("main");
  Hash ha = *a.record_op(p, "vek tag create a", va);
  // b still names p as the parent although a has moved the head to ha, so this ends in a merge
  // whose first parent is ha. The operation b recorded is off that line, so the log has three
  // entries, not four.
  ASSERT_TRUE(b.record_op(p, "vek tag create b", vb));
  auto log = b.op_log();
  ASSERT_TRUE(log.has_value());
  ASSERT_EQ(log->size(), 3u);
  EXPECT_TRUE((*log)[0].second.command.ends_with(" (merged with a concurrent operation)"));
  EXPECT_EQ((*log)[1].first, ha);
  EXPECT_EQ((*log)[2].first, p);
  ASSERT_TRUE(b.undo().has_value());
  EXPECT_EQ(head(b).first, ha);
}

TEST_F(RepoUndo, ForgetsTheManifestOfEveryWorkspaceWhoseChangeItSwaps) {
  Repo r = init_repo();
  WorkspaceId other = WorkspaceId::random();
  WorkspaceId steady = WorkspaceId::random();
  View v = head(r).second.view;
  v.workspaces[steady] = put_change(r, {}, "steady");
  record(r, "vek workspace add", v);
  v.workspaces[other] = put_change(r, {}, "other");
  v.workspaces[r.workspace_id] = put_change(r, {}, "mine");
  // Undoing this operation removes other and returns this workspace to its earlier change; steady
  // has the same change in both views, so its manifest stays valid.
  record(r, "vek workspace add other", v);
  for (const WorkspaceId& w : {r.workspace_id, other, steady})
    write(Repo::workspace_dir(r.repo_dir, w) / "manifest", "x");
  ASSERT_TRUE(r.undo().has_value());
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, r.workspace_id) / "manifest"));
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, other) / "manifest"));
  EXPECT_TRUE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, steady) / "manifest"));
}

TEST_F(RepoUndo, ReadBookmarkStateOfAnAbsentNameIsEmpty) {
  Repo r = init_repo();
  std::map<std::string, Hash> bookmarks{{"broken", Hash{}}};
  // A name missing from the map gives an empty state, but one that is there and cannot be read
  // gives an error.
  EXPECT_EQ(r.read_bookmark_state(bookmarks, "none")->size(), 0u);
  EXPECT_FALSE(r.read_bookmark_state(bookmarks, "broken").has_value());
  auto cv = r.current_view();
  ASSERT_TRUE(cv.has_value());
  EXPECT_EQ(*cv, head(r).second.view);
}

}  // namespace
}  // namespace vek::testing
