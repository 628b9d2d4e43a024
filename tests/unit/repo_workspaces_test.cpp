#include <gtest/gtest.h>

#include <functional>

#include "core/ops/commit/commit.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/workspace/workspaces.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using RepoWorkspaces = StatesRepoFixture;

WorkspaceId ws(std::uint8_t first) {
  WorkspaceId id;
  id.bytes[0] = first;
  id.bytes[15] = 1;
  return id;
}

void record_workspaces(Repo& r, const std::function<void(View&)>& edit) {
  auto cur = r.current_op();
  ASSERT_TRUE(cur.has_value());
  View v = cur->second.view;
  edit(v);
  ASSERT_TRUE(r.record_op(cur->first, "test", v).has_value());
}

TEST_F(RepoWorkspaces, ListingNamesEachWorkspaceOnceInIdOrder) {
  Repo r = init_repo();
  const Hash main_change = head(r).second.view.workspaces.at(r.workspace_id);
  Hash in_view_change = put_change(r, {}, "a");
  Hash gone_change = put_change(r, {}, "c");
  // a: in the view with a path file; b: a directory the view no longer names; c: named by the
  // view, its directory gone.
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x10), dir / "a", fs::posix()));
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x20), dir / "b", fs::posix()));
  record_workspaces(r, [&](View& v) {
    v.workspaces[ws(0x10)] = in_view_change;
    v.workspaces[ws(0x30)] = gone_change;
  });
  // Not workspaces: a name that is no id, and an id directory without a path file.
  std::filesystem::create_directories(r.repo_dir / "workspaces" / "stray");
  std::filesystem::create_directories(r.repo_dir / "workspaces" / ws(0x40).to_hex());

  auto list = workspace::list_workspaces(r);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  std::vector<WorkspaceInfo> want = {
      {(dir / "a").string(), ws(0x10), in_view_change, false},
      {(dir / "b").string(), ws(0x20), std::nullopt, false},
      {std::string(kUnknownWorkspacePath), ws(0x30), gone_change, false},
      {r.root.string(), r.workspace_id, main_change, true},
  };
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(*list, want);
}

TEST_F(RepoWorkspaces, ForgettingRecordsAnOperationAndRemovesTheDirectory) {
  Repo r = init_repo();
  Hash change = put_change(r, {}, "a");
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x10), dir / "a", fs::posix()));
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x20), dir / "b", fs::posix()));
  record_workspaces(r, [&](View& v) { v.workspaces[ws(0x10)] = change; });

  const Hash before = head(r).first;
  auto self = workspace::forget_workspace(r, r.workspace_id);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().to_string(), "cannot forget the workspace you are in");
  auto unknown = workspace::forget_workspace(r, ws(0x50));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "no workspace " + ws(0x50).to_hex().substr(0, 8));
  EXPECT_EQ(head(r).first, before);  // refusals record nothing

  ASSERT_TRUE(workspace::forget_workspace(r, ws(0x10)).has_value());
  auto [h, op] = head(r);
  EXPECT_EQ(op.command, "vek workspace forget " + ws(0x10).to_hex().substr(0, 8));
  EXPECT_EQ(op.parents, std::vector<Hash>{before});
  EXPECT_FALSE(op.view.workspaces.contains(ws(0x10)));
  EXPECT_TRUE(op.view.workspaces.contains(r.workspace_id));
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, ws(0x10))));

  // A directory the view does not name is forgotten like any other.
  ASSERT_TRUE(workspace::forget_workspace(r, ws(0x20)).has_value());
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, ws(0x20))));
  auto list = workspace::list_workspaces(r);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().current);
}

// Commits `text` as the file `name` of the working copy.
Hash commit_file(Repo& r, const std::string& name, const std::string& text, const std::string& msg) {
  write(r.root / name, text);
  auto h = commit::commit(r, msg, {}, CommitSelection::whole());
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return h ? h->id : Hash{};
}

std::string error_text(const Result<Repo>& r) { return r ? std::string("(no error)") : r.error().to_string(); }

TEST_F(RepoWorkspaces, AddListWorkInTheNewWorkspaceAndForget) {
  Repo r = init_repo();
  const Hash first = commit_file(r, "a.txt", "one\n", "first");
  const Hash before = head(r).first;

  // A target that does not exist yet is made with its parents.
  const std::filesystem::path target = dir / "more" / "ws2";
  auto added = workspace::add_workspace(r, target, std::nullopt);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(added->root, target);
  EXPECT_EQ(added->repo_dir, r.repo_dir);
  EXPECT_NE(added->workspace_id, r.workspace_id);
  EXPECT_EQ(added->config.bookmark, r.config.bookmark);
  EXPECT_EQ(read(target / "a.txt"), "one\n");

  // The pointer file: exactly two lines.
  EXPECT_EQ(read(target / ".vek"),
            "vekdir: " + r.repo_dir.string() + "\nworkspace: " + added->workspace_id.to_hex() + "\n");
  EXPECT_EQ(read(Repo::workspace_dir(r.repo_dir, added->workspace_id) / "path"), target.string());
  EXPECT_EQ(read(Repo::workspace_dir(r.repo_dir, added->workspace_id) / "bookmark"), r.config.bookmark);

  // The operations: the add, parented on the one before, then its checkout.
  auto log = r.op_log();
  ASSERT_TRUE(log.has_value());
  std::vector<std::string> commands;
  for (const auto& [h, op] : *log) {
    if (h == before) break;
    commands.insert(commands.begin(), op.command);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"vek workspace add " + target.string(), "vek workspace add (checkout)"}));

  // Opening from inside the new directory finds the same workspace.
  write(target / "sub" / "keep", "");
  auto reopened = Repo::open(target / "sub", fs::posix());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  EXPECT_EQ(reopened->root, target);
  EXPECT_EQ(reopened->workspace_id, added->workspace_id);
  std::filesystem::remove_all(target / "sub");

  // Work in the new workspace: its commit moves the shared bookmark, and its working-copy
  // change is its own.
  const Hash second = commit_file(*reopened, "b.txt", "two\n", "second");
  auto wc2 = reopened->working_copy_change();
  ASSERT_TRUE(wc2.has_value());
  // The new file needs nothing of the first change: both are heads.
  EXPECT_EQ(wc2->second.deps, hash::sorted_unique(std::vector<Hash>{first, second}));
  auto wc1 = r.working_copy_change();
  ASSERT_TRUE(wc1.has_value());
  EXPECT_EQ(wc1->second.deps, std::vector<Hash>{first});

  auto list = workspace::list_workspaces(r);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  for (const WorkspaceInfo& info : *list) {
    if (info.id == r.workspace_id) {
      EXPECT_TRUE(info.current);
      EXPECT_EQ(info.path, r.root.string());
    } else {
      EXPECT_EQ(info.id, added->workspace_id);
      EXPECT_FALSE(info.current);
      EXPECT_EQ(info.path, target.string());
      EXPECT_EQ(info.change, wc2->first);
    }
  }

  // Forgetting leaves the files in place but drops the workspace from the view.
  ASSERT_TRUE(workspace::forget_workspace(r, added->workspace_id).has_value());
  EXPECT_EQ(head(r).second.command, "vek workspace forget " + added->workspace_id.to_hex().substr(0, 8));
  EXPECT_TRUE(std::filesystem::exists(target / "b.txt"));
  EXPECT_TRUE(std::filesystem::exists(target / ".vek"));
  auto after = workspace::list_workspaces(r);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_TRUE(after->front().current);
}

TEST_F(RepoWorkspaces, AddChecksOutTheGivenHeadsOnTheCurrentBookmark) {
  Repo r = init_repo();
  const Hash first = commit_file(r, "a.txt", "one\n", "first");
  commit_file(r, "a.txt", "one\ntwo\n", "second");

  const std::filesystem::path target = dir / "old";
  std::filesystem::create_directories(target);  // an existing empty directory is used
  // The new workspace starts on the bookmark the adding one is on, whatever the heads.
  r.config.bookmark = "feature";
  auto added = workspace::add_workspace(r, target, std::vector<Hash>{first, first});
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(read(target / "a.txt"), "one\n");
  auto wc = added->working_copy_change();
  ASSERT_TRUE(wc.has_value());
  EXPECT_EQ(wc->second.deps, std::vector<Hash>{first});
  EXPECT_TRUE(wc->second.message.empty());
  EXPECT_EQ(added->config.bookmark, "feature");
  auto reopened = Repo::open(target, fs::posix());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->config.bookmark, "feature");
}

TEST_F(RepoWorkspaces, AddRefusesOccupiedAndNestedTargets) {
  Repo r = init_repo();
  commit_file(r, "a.txt", "one\n", "first");
  const Hash before = head(r).first;

  const std::filesystem::path full = dir / "full";
  write(full / "x", "x");
  EXPECT_EQ(error_text(workspace::add_workspace(r, full, std::nullopt)), full.string() + " exists and is not empty");

  // A regular file cannot be listed.
  write(dir / "file", "x");
  auto on_file = workspace::add_workspace(r, dir / "file", std::nullopt);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_EQ(on_file.error().kind, Error::Kind::Io);

  // The root and its parents are never empty, so only targets below the root reach the
  // nesting check; the directories it makes stay.
  EXPECT_EQ(error_text(workspace::add_workspace(r, r.root, std::nullopt)),
            r.root.string() + " exists and is not empty");
  EXPECT_EQ(error_text(workspace::add_workspace(r, dir.path(), std::nullopt)),
            dir.path().string() + " exists and is not empty");
  const std::string nested = "a workspace cannot be inside another workspace of the same repository";
  std::filesystem::create_directories(r.root / "empty");
  EXPECT_EQ(error_text(workspace::add_workspace(r, r.root / "empty", std::nullopt)), nested);
  EXPECT_EQ(error_text(workspace::add_workspace(r, r.root / "new" / "deeper", std::nullopt)), nested);
  EXPECT_TRUE(std::filesystem::is_directory(r.root / "new" / "deeper"));
  EXPECT_EQ(head(r).first, before);  // refusals record nothing

  // A repository whose path holds a line break cannot be named in a pointer file.
  Repo odd = init_repo("line\nbreak");
  auto refused = workspace::add_workspace(odd, dir / "odd-ws", std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().ends_with("holds a line break and cannot be named in a workspace file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "odd-ws"));

  // A sibling whose name merely begins with the root's is not inside it.
  const std::filesystem::path sibling = r.root.string() + "2";
  auto ok = workspace::add_workspace(r, sibling, std::nullopt);
  EXPECT_TRUE(ok.has_value()) << error_text(ok);
  EXPECT_EQ(head(r).second.view.workspaces.size(), 2u);
}

}  // namespace
}  // namespace vek::testing
