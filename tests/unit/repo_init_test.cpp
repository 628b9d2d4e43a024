/*
 * Checks what creating a repository leaves on disk and in its first operation, for working-copy
 * and bare repositories alike. Each test creates repositories under the fixture's directory, then
 * compares the files inside .vek with what the returned Repo and its head operation report. ASSERT
 * guards a value that later lines dereference or build paths from, while EXPECT lets the remaining
 * checks run. The last test needs a repository only for its config and for two stored changes to
 * use as dependencies.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

namespace stdfs = std::filesystem;

using RepoInit = StatesRepoFixture;

// regex_match must consume the whole string, so a trailing newline, an uppercase digit or a
// 31-character id fails.
bool is_hex32(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

TEST_F(RepoInit, WorkingCopyRepositoryHasTheLayoutAndFirstOperation) {
  Repo r = init_repo("a/b/wc");  // missing parents are made
  stdfs::path v = dir / "a/b/wc/.vek";
  EXPECT_EQ(r.root, dir / "a/b/wc");
  EXPECT_EQ(r.repo_dir, v);
  EXPECT_EQ(read(v / "format"), "vek repository format 2\n");
  std::string id = read(v / "id");
  EXPECT_TRUE(is_hex32(id)) << id;
  EXPECT_EQ(read(v / "config"), "");
  std::string ws = read(v / "workspace");
  // Stops here on a bad value because ws becomes a directory name below; an empty one would
  // silently check workspaces/path instead.
  ASSERT_TRUE(is_hex32(ws)) << ws;
  EXPECT_EQ(r.workspace_id.to_hex(), ws);
  EXPECT_FALSE(stdfs::exists(v / "bare"));
  EXPECT_EQ(read(v / "workspaces" / ws / "path"), r.root.string());
  EXPECT_TRUE(stdfs::is_directory(v / "objects"));

  auto [hash, op] = head(r);
  EXPECT_EQ(op.command, "vek init");
  EXPECT_TRUE(op.parents.empty());
  ASSERT_EQ(op.view.bookmarks.size(), 1u);
  ASSERT_TRUE(op.view.bookmarks.contains("main"));
  // The new bookmark exists but holds no changes: the working-copy change checked below is
  // recorded under the workspace, not in the bookmark's state.
  EXPECT_EQ(*r.store.get_state(op.view.bookmarks.at("main")), std::vector<Hash>{});
  ASSERT_EQ(op.view.workspaces.size(), 1u);
  auto wc = r.working_copy_change();
  ASSERT_TRUE(wc.has_value()) << wc.error().to_string();
  EXPECT_EQ(wc->first, op.view.workspaces.at(r.workspace_id));
  EXPECT_EQ(wc->second.kind, ChangeKind::WorkingCopy);
  EXPECT_TRUE(wc->second.deps.empty());
  EXPECT_EQ(wc->second.message, "");
  EXPECT_TRUE(op.view.remotes.empty());
  EXPECT_TRUE(op.view.tags.empty());
  EXPECT_FALSE(op.view.policy);

  // It opens as any repository does, and its id is the one written.
  Repo again = open_repo("a/b/wc");
  EXPECT_EQ(again.id()->to_hex(), id);
  EXPECT_EQ(again.current_bookmark_state()->size(), 0u);
}

TEST_F(RepoInit, BareRepositoryHasNoWorkspace) {
  auto made = repo::init_bare(dir / "bare");
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  stdfs::path v = dir / "bare/.vek";
  EXPECT_TRUE(made->bare);
  EXPECT_TRUE(made->workspace_id.is_zero());
  EXPECT_EQ(read(v / "format"), "vek repository format 2\n");
  // Made for hosting: unbound until the first push gives it the pusher's id.
  EXPECT_FALSE(stdfs::exists(v / "id"));
  EXPECT_TRUE(stdfs::is_regular_file(v / "unbound"));
  // With no id file, id() still succeeds and yields the zero id, so callers must test for zero as
  // well as for an error.
  EXPECT_TRUE(made->id()->is_zero());
  EXPECT_TRUE(stdfs::is_regular_file(v / "bare"));
  EXPECT_EQ(read(v / "bare"), "");
  EXPECT_EQ(read(v / "config"), "");
  EXPECT_FALSE(stdfs::exists(v / "workspace"));
  EXPECT_FALSE(stdfs::exists(v / "workspaces"));
  auto [hash, op] = head(*made);
  EXPECT_EQ(op.command, "vek init --bare");
  EXPECT_TRUE(op.view.workspaces.empty());
  EXPECT_TRUE(op.view.bookmarks.contains("main"));
  auto wc = made->working_copy_change();
  ASSERT_FALSE(wc.has_value());
  EXPECT_EQ(wc.error().to_string(), "this is a bare repository: it has no working copy");
}

TEST_F(RepoInit, SecondCreationIsRefusedAndChangesNothing) {
  Repo r = init_repo();
  // Taken before the second attempt, so a refused init that still wrote a new operation would show
  // up as a different head.
  std::string head_before = read(r.repo_dir / "ops/head");
  auto again = repo::init(dir / "wc");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), (dir / "wc").string() + " is already a vek repository");
  EXPECT_EQ(read(r.repo_dir / "ops/head"), head_before);
  // Anything named .vek counts, even a plain file.
  write(dir / "other/.vek", "");
  EXPECT_FALSE(repo::init_bare(dir / "other").has_value());
}

TEST_F(RepoInit, IdsAndUserBookmark) {
  // Must be written before init_repo, since the bookmark name is settled when the first operation
  // is made.
  write(dir / "user/config.toml", "workspace.bookmark = \"trunk\"\n");
  Repo a = init_repo("a");
  Repo b = init_repo("b");
  EXPECT_NE(*a.id(), *b.id());
  EXPECT_EQ(read(a.repo_dir / "config"), "");  // user keys never land in the repository file
  EXPECT_TRUE(head(a).second.view.bookmarks.contains("trunk"));
  RepoId shared = RepoId::random();
  auto c = repo::init_with_id(dir / "c", shared);
  auto d = repo::init_bare_with_id(dir / "d", shared);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(*c->id(), shared);
  EXPECT_EQ(*d->id(), shared);
}

TEST_F(RepoInit, NewWorkingCopyChangeSortsDependencies) {
  Repo r = init_repo();
  Hash a = put_change(r, {}, "a"), b = put_change(r, {}, "b");
  Change c = repo::new_working_copy_change(r.config, {b, a, b}, "m");
  // The input {b, a, b} is unsorted and repeats b, yet two entries are expected, smaller hash
  // first. min and max are used because the order of the hashes does not follow the messages "a"
  // and "b".
  std::vector<Hash> want{std::min(a, b), std::max(a, b)};
  EXPECT_EQ(c.deps, want);
  EXPECT_EQ(c.kind, ChangeKind::WorkingCopy);
  EXPECT_EQ(c.version, 3u);
}

}  // namespace
}  // namespace vek::testing
