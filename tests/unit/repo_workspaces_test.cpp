#include <gtest/gtest.h>

#include <functional>

#include "core/repo/workspaces.hpp"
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
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x10), dir / "a"));
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x20), dir / "b"));
  record_workspaces(r, [&](View& v) {
    v.workspaces[ws(0x10)] = in_view_change;
    v.workspaces[ws(0x30)] = gone_change;
  });
  // Not workspaces: a name that is no id, and an id directory without a path file.
  std::filesystem::create_directories(r.repo_dir / "workspaces" / "stray");
  std::filesystem::create_directories(r.repo_dir / "workspaces" / ws(0x40).to_hex());

  auto list = r.list_workspaces();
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
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x10), dir / "a"));
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, ws(0x20), dir / "b"));
  record_workspaces(r, [&](View& v) { v.workspaces[ws(0x10)] = change; });

  const Hash before = head(r).first;
  auto self = r.forget_workspace(r.workspace_id);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().to_string(), "cannot forget the workspace you are in");
  auto unknown = r.forget_workspace(ws(0x50));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "no workspace " + ws(0x50).to_hex().substr(0, 8));
  EXPECT_EQ(head(r).first, before);  // refusals record nothing

  ASSERT_TRUE(r.forget_workspace(ws(0x10)).has_value());
  auto [h, op] = head(r);
  EXPECT_EQ(op.command, "vek workspace forget " + ws(0x10).to_hex().substr(0, 8));
  EXPECT_EQ(op.parents, std::vector<Hash>{before});
  EXPECT_FALSE(op.view.workspaces.contains(ws(0x10)));
  EXPECT_TRUE(op.view.workspaces.contains(r.workspace_id));
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, ws(0x10))));

  // A directory the view does not name is forgotten like any other.
  ASSERT_TRUE(r.forget_workspace(ws(0x20)).has_value());
  EXPECT_FALSE(std::filesystem::exists(Repo::workspace_dir(r.repo_dir, ws(0x20))));
  auto list = r.list_workspaces();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().current);
}

}  // namespace
}  // namespace vek::testing
