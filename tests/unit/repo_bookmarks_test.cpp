/*
 * Checks the rules for bookmark names and how create, set and delete change the bookmark map of a
 * repository's view. Each repository test builds small change graphs, calls the method, then reads
 * the newest recorded operation to see the map and the command text stored with it. Refusals are
 * compared with their error text, and several are followed by a look at the map or the files to
 * show that nothing was changed.
 */
#include <gtest/gtest.h>

#include "core/portable/bookmark_name.hpp"
#include "core/util/quote.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

TEST(BookmarkName, Rule) {
  struct Case {
    std::string name;
    bool ok;
  };
  // A name of 255 letters passes and one of 256 fails. The word "policy" is refused only as a
  // whole and in lower case, so "Policy" and "policy2" pass. A properly encoded U+FFFD passes
  // although a broken byte does not, so the two must be told apart. The literal holding U+0085 is
  // split in two because the letter b would otherwise be read as one more hex digit of the escape.
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"feature/x", true},
      {"with space", true},
      {".", true},
      {"@", true},
      {"caf\xC3\xA9", true},
      {"Policy", true},
      {"policy2", true},
      {"-x", false},
      {"a..b", false},
      {"a//b", false},
      {"a@{b", false},
      {"policy", false},
      {"a\tb", false},
      {"a\xC2\x85" "b", false},  // U+0085
      {"a\x7F", false},
      {"bad\xFF", false},        // not UTF-8
      {"ok\xEF\xBF\xBD", true},  // a real U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(portable::is_valid_bookmark_name(c.name), c.ok) << debug_quote(c.name);
}

class RepoBookmarks : public StatesRepoFixture {
 protected:
  // Points this workspace's working-copy change at the given dependencies.
  static void set_working_copy_deps(Repo& r, std::vector<Hash> deps) {
    // The new operation builds on the newest view and replaces just this workspace's entry, so the
    // bookmarks and the other workspaces carry over.
    auto [head, op] = StatesRepoFixture::head(r);
    Change wc = repo::new_working_copy_change(r.config, std::move(deps), "");
    auto h = r.store.put(ObjectKind::Change, wc.encode());
    // A fatal assertion leaves only this helper, not the test that called it, which is also why
    // the helper returns void.
    ASSERT_TRUE(h.has_value());
    View v = op.view;
    v.workspaces[r.workspace_id] = *h;
    ASSERT_TRUE(r.record_op(head, "vek test", v));
  }
  // Reads the newest operation on every call and returns a copy, so a map taken before a change
  // does not show that change.
  static std::map<std::string, Hash> bookmarks(Repo& r) { return StatesRepoFixture::head(r).second.view.bookmarks; }
};

TEST_F(RepoBookmarks, CreateReducesHeadsAndRecords) {
  Repo r = init_repo();
  // z depends on x while y stands alone, so x is an ancestor of z and y is unrelated to both.
  Hash x = put_change(r, {}, "x"), y = put_change(r, {}, "y"), z = put_change(r, {x}, "z");
  set_working_copy_deps(r, {x, y});
  // Without heads: the working copy's dependencies.
  auto made = r.create_bookmark("wc", std::nullopt);
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  // Neither x nor y contains the other, so both stay. Heads come back ordered by hash, and min and
  // max spell out that order without knowing the hashes.
  EXPECT_EQ(*made, (std::vector<Hash>{std::min(x, y), std::max(x, y)}));
  EXPECT_EQ(StatesRepoFixture::head(r).second.command, "vek bookmark create wc");
  // An ancestor among the heads and a duplicate are dropped.
  auto reduced = r.create_bookmark("topic", std::vector<Hash>{x, z, z});
  ASSERT_TRUE(reduced.has_value()) << reduced.error().to_string();
  EXPECT_EQ(*reduced, std::vector<Hash>{z});
  auto same = r.create_bookmark("same", std::vector<Hash>{z});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(bookmarks(r).at("same"), bookmarks(r).at("topic"));  // one state object

  auto again = r.create_bookmark("topic", std::vector<Hash>{x});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "bookmark topic already exists");
  auto bad = r.create_bookmark("a..b", std::vector<Hash>{x});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "a..b is not a valid bookmark name");
  // The name holds an escape byte, and the error quoting it must not pass that byte on raw to a
  // terminal.
  auto ctl = r.create_bookmark("a\x1b[2Jb", std::vector<Hash>{x});
  ASSERT_FALSE(ctl.has_value());
  EXPECT_EQ(ctl.error().to_string().find('\x1b'), std::string::npos);
  // The hash is well formed but no change is stored under it, so creation fails and no bookmark is
  // recorded.
  auto ghost = r.create_bookmark("ghost", std::vector<Hash>{Hash::from_hex(std::string(64, 'a')).value()});
  EXPECT_FALSE(ghost.has_value());
  EXPECT_FALSE(bookmarks(r).contains("ghost"));
}

TEST_F(RepoBookmarks, SetMovesExistingBookmarksOnly) {
  Repo r = init_repo();
  Hash x = put_change(r, {}, "x"), z = put_change(r, {x}, "z");
  ASSERT_TRUE(r.create_bookmark("topic", std::vector<Hash>{x}));
  auto missing = r.set_bookmark("nope", {x});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "no bookmark nope; create it with `vek bookmark create`");
  auto empty = r.set_bookmark("topic", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().to_string().find("must name at least one change"), std::string::npos);
  // Reads the stored state again to show that the refused empty set left the bookmark on x.
  EXPECT_EQ(*r.read_bookmark_state(bookmarks(r), "topic"), std::vector<Hash>{x});

  // Setting another bookmark keeps the manifest; setting the current one drops it.
  const auto manifest = Repo::workspace_dir(r.repo_dir, r.workspace_id) / "manifest";
  // Only the existence of this file is looked at below, so its text does not matter.
  write(manifest, "# written=0\n");
  auto moved = r.set_bookmark("topic", {x, z});
  ASSERT_TRUE(moved.has_value()) << moved.error().to_string();
  // Set reduces heads as create does: x is an ancestor of z and falls away.
  EXPECT_EQ(*moved, std::vector<Hash>{z});
  EXPECT_EQ(StatesRepoFixture::head(r).second.command, "vek bookmark set topic");
  EXPECT_TRUE(std::filesystem::exists(manifest));
  ASSERT_TRUE(r.set_bookmark("main", {x}));
  EXPECT_FALSE(std::filesystem::exists(manifest));
}

TEST_F(RepoBookmarks, DeleteRefusesEveryCurrentBookmark) {
  Repo r = init_repo();
  Hash x = put_change(r, {}, "x");
  // The current bookmark is refused before looking whether it exists.
  r.config.bookmark = "absent";
  auto cur = r.delete_bookmark("absent");
  ASSERT_FALSE(cur.has_value());
  EXPECT_EQ(cur.error().to_string(), "absent is this workspace's current bookmark; switch to another first");
  r.config.bookmark = "main";

  ASSERT_TRUE(r.create_bookmark("topic", std::vector<Hash>{x}));
  ASSERT_TRUE(r.create_bookmark("spare", std::vector<Hash>{x}));
  // Another workspace on "topic" through its bookmark file.
  WorkspaceId other = WorkspaceId::random();
  ASSERT_TRUE(Repo::write_workspace_path(r.repo_dir, other, dir / "other", fs::posix()));
  ASSERT_TRUE(Repo::write_workspace_bookmark(r.repo_dir, other, "topic", fs::posix()));
  // The file holds the bare name with no line break after it.
  EXPECT_EQ(read(Repo::workspace_dir(r.repo_dir, other) / "bookmark"), "topic");
  auto used = r.delete_bookmark("topic");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().to_string(), "topic is the current bookmark of workspace " + other.to_hex().substr(0, 8) +
                                          " at " + (dir / "other").string());

  // With its file emptied it works on the default, "main": deleting main from here is refused
  // too, even though this workspace switched away from it.
  write(Repo::workspace_dir(r.repo_dir, other) / "bookmark", "");
  r.config.bookmark = "spare";
  auto by_default = r.delete_bookmark("main");
  ASSERT_FALSE(by_default.has_value());
  // The workspace id that follows is random, so only the first 38 characters are compared.
  EXPECT_EQ(by_default.error().to_string().substr(0, 38), "main is the current bookmark of worksp");
  // Now allowed: the other workspace no longer names topic, and this one is on spare.
  EXPECT_TRUE(r.delete_bookmark("topic").has_value());
  EXPECT_EQ(StatesRepoFixture::head(r).second.command, "vek bookmark delete topic");
  EXPECT_FALSE(bookmarks(r).contains("topic"));
  auto gone = r.delete_bookmark("topic");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), "no bookmark topic");
}

TEST_F(RepoBookmarks, WorkspaceBookmarkFileIsReadAtOpen) {
  Repo r = init_repo();
  EXPECT_EQ(r.workspace_bookmark_path(), Repo::workspace_dir(r.repo_dir, r.workspace_id) / "bookmark");
  // This writes only the file, so the repository is opened afresh to see the name take effect.
  ASSERT_TRUE(Repo::write_workspace_bookmark(r.repo_dir, r.workspace_id, "feature/x", fs::posix()));
  EXPECT_EQ(open_repo().config.bookmark, "feature/x");
  // A file of nothing but white space counts as naming no bookmark, and the default applies.
  write(r.workspace_bookmark_path(), "  \n");
  EXPECT_EQ(open_repo().config.bookmark, "main");
}

}  // namespace
}  // namespace vek::testing
