// vek clone, fetch and pull between repositories in temporary directories, driven end to end:
// summary lines, JSON documents, hints, refusals and exit codes.
#include <filesystem>
#include <fstream>

#include "tests/e2e/sync_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class SyncCommandsTest : public SyncFixture {};

const std::string kUnverified = "! origin has no trust policy; nothing fetched from it was verified\n";

TEST_F(SyncCommandsTest, CloneNamesItsDirectoryAfterTheUrl) {
  commit_in(up, "a.txt", "one\n", "first");
  struct Case {
    std::string url;  // as typed in a fresh directory beside the upstream
    std::string made;
  };
  const Case cases[] = {
      {"../wc", "wc"},
      {"../wc//", "wc"},
      {"file://" + up, "wc"},
      {up + "/", "wc"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string cwd = dir.path() + "/c" + std::to_string(n++);
    stdfs::create_directories(cwd);
    auto r = vek_in(cwd, {"clone", c.url});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string root = stdfs::canonical(cwd + "/" + c.made).string();
    EXPECT_EQ(r.out, "* Cloned into " + root + " (" + c.url + ", main with 1 head)\n");
    EXPECT_EQ(r.err, "");  // no progress when the output is not a terminal
    EXPECT_EQ(read_file(root + "/a.txt"), "one\n");
    EXPECT_EQ(heads_hex(root), heads_hex(up));
  }
  // A named destination, and a destination that exists but is empty, are both taken.
  stdfs::create_directories(dir.path() + "/empty");
  for (const std::string dest : {"named", "empty"}) {
    auto r = vek_in(dir.path(), {"clone", up, dest});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(dir.path() + "/" + dest + "/a.txt"), "one\n");
  }
}

TEST_F(SyncCommandsTest, CloneFiltersReachTheNewRepository) {
  commit_in(up, "small.txt", "s\n", "small");
  put("docs/big.txt", std::string(4096, 'x') + "\n");
  ASSERT_EQ(vek({"commit", "-m", "big"}).code, 0);
  auto r = vek_in(dir.path(), {"clone", up, "down", "--max-blob", "1K", "--sparse", "docs"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string cfg = read_file(down + "/.vek/config");
  EXPECT_NE(cfg.find("filter.max-blob = \"1024\"\n"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("filter.paths = \"docs\"\n"), std::string::npos) << cfg;
  EXPECT_FALSE(stdfs::exists(down + "/small.txt"));
  // The large blob was left behind and comes on the first read.
  EXPECT_EQ(read_file(down + "/docs/big.txt"), std::string(4096, 'x') + "\n");
}

TEST_F(SyncCommandsTest, CloneRefusalsLeaveNoDirectoryBehind) {
  commit_in(up, "a.txt", "one\n", "first");
  // An unbound repository: it takes the id of the first push it receives.
  const std::string fresh = dir.path() + "/fresh";
  stdfs::create_directories(fresh);
  ASSERT_EQ(vek_in(fresh, {"init"}).code, 0);
  std::ofstream(fresh + "/.vek/unbound") << "";
  // A repository whose objects are all unreadable fails after the new one was started.
  const std::string broken = dir.path() + "/broken";
  stdfs::copy(up, broken, stdfs::copy_options::recursive);
  for (const auto& e : stdfs::recursive_directory_iterator(broken + "/.vek/objects"))
    if (e.is_regular_file()) std::ofstream(e.path(), std::ios::trunc) << "garbage";
  const std::string occupied = dir.path() + "/occupied";
  stdfs::create_directories(occupied);
  std::ofstream(occupied + "/keep.txt") << "mine\n";

  struct Case {
    std::vector<std::string> args;
    std::string err_part;
    std::string not_made;  // a directory the refusal must not leave
  };
  const Case cases[] = {
      {{"clone", "."}, "cannot name a directory after .; give one: vek clone URL DIRECTORY", ""},
      {{"clone", "x/.."}, "cannot name a directory after x/..; give one", ""},
      {{"clone", "/"}, "cannot name a directory after /; give one", ""},
      {{"clone", up, "occupied"}, "destination occupied already exists and is not empty", ""},
      {{"clone", up, "m", "--max-blob", "lots"}, "expected a size like 1M, got lots", "m"},
      {{"clone", fresh, "f"}, fresh + " is empty and unbound: push a repository to it first", "f"},
      {{"clone", broken, "b"}, "corrupt object", "b"},
      {{"clone", broken, "n/e/w"}, "corrupt object", "n"},
      {{"clone", "http://alice:hunter2@127.0.0.1:1/r", "h"}, "http://127.0.0.1:1/r", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = vek_in(dir.path(), c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    if (!c.not_made.empty()) {
      EXPECT_FALSE(stdfs::exists(dir.path() + "/" + c.not_made));
    }
  }
  EXPECT_EQ(read_file(occupied + "/keep.txt"), "mine\n");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(occupied), stdfs::directory_iterator()), 1);
}

TEST_F(SyncCommandsTest, FetchReportsEachBookmarkAndTheAdoptedTags) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  auto same = vek_in(down, {"fetch"});
  EXPECT_EQ(same.code, 0);
  EXPECT_EQ(same.out, "* Fetched origin/main - 1 head - up to date\n");
  EXPECT_EQ(same.err, kUnverified);

  commit_in(up, "a.txt", "two\n", "second");
  auto one = vek_in(down, {"fetch", "origin"});
  EXPECT_EQ(one.out, "* Fetched origin/main - 1 head - 1 new change\n");
  commit_in(up, "a.txt", "three\n", "third");
  commit_in(up, "a.txt", "four\n", "fourth");
  ASSERT_EQ(vek({"tag", "create", "v1", "-m", "release"}).code, 0);
  auto many = vek_in(down, {"fetch"});
  EXPECT_EQ(many.out, "* Fetched origin/main - 1 head - 2 new changes\n  i 1 tag adopted\n");
  // Fetching moves nothing local: the working copy still shows the cloned state.
  EXPECT_EQ(read_file(down + "/a.txt"), "one\n");

  commit_in(up, "a.txt", "five\n", "fifth");
  auto json = vek_in(down, {"fetch", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"remote\":\"origin\",\"refs\":[{\"name\":\"main\",\"heads\":" + json_list(heads_hex(up)) +
                          ",\"new\":1}],\"new_tags\":0,\"unverified\":true}\n");
  EXPECT_EQ(json.err, "");

  // The list shows what the last fetch recorded of the remote.
  EXPECT_EQ(vek_in(down, {"remote", "list"}).out, "<> origin - " + up + "\n    -> origin/main - 1 head\n");
  EXPECT_EQ(vek_in(down, {"remote", "list", "--json"}).out,
            "[{\"name\":\"origin\",\"url\":\"" + up + "\",\"ca\":null,\"bookmarks\":[{\"name\":\"main\",\"heads\":" +
                json_list(heads_hex(up)) + "}]}]\n");
}

TEST_F(SyncCommandsTest, FetchFromARemoteWithoutBookmarks) {
  commit_in(up, "a.txt", "one\n", "first");
  // The same repository id, but no bookmark at all.
  const std::string bare = dir.path() + "/bare";
  ASSERT_EQ(vek_in(dir.path(), {"init", "--bare", "bare"}).code, 0);
  stdfs::copy_file(up + "/.vek/id", bare + "/.vek/id", stdfs::copy_options::overwrite_existing);
  stdfs::remove(bare + "/.vek/unbound");
  ASSERT_EQ(vek_in(bare, {"config", "workspace.bookmark", "none"}).code, 0);
  ASSERT_EQ(vek_in(bare, {"bookmark", "delete", "main"}).code, 0);
  ASSERT_EQ(vek({"remote", "add", "origin", "../bare"}).code, 0);
  auto r = vek({"fetch"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Fetched nothing new from origin\n");
}

TEST_F(SyncCommandsTest, PullMovesTheBookmarkAndTheWorkingCopy) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  auto nothing = vek_in(down, {"pull"});
  EXPECT_EQ(nothing.code, 0);
  EXPECT_EQ(nothing.out, "* main is up to date with origin.\n");

  commit_in(up, "a.txt", "two\n", "second");
  auto pulled = vek_in(down, {"pull"});
  EXPECT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "* Pulled: main now has 1 head; working copy updated\n");
  EXPECT_EQ(read_file(down + "/a.txt"), "two\n");
  EXPECT_EQ(heads_hex(down), heads_hex(up));

  // With an edit in the working copy the bookmark moves but the files stay. The new file's
  // change is independent of the others, so it stands as a second head.
  commit_in(up, "b.txt", "new\n", "third");
  std::ofstream(down + "/a.txt", std::ios::trunc) << "local edit\n";
  auto kept = vek_in(down, {"pull"});
  EXPECT_EQ(kept.out, "* Pulled: main now has 2 heads; run vek checkout to update the working copy\n");
  EXPECT_EQ(read_file(down + "/a.txt"), "local edit\n");
  EXPECT_FALSE(stdfs::exists(down + "/b.txt"));

  // JSON always snapshots and reports conflicts, also when nothing changed.
  auto json = vek_in(down, {"pull", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"remote\":\"origin\",\"bookmark\":\"main\",\"heads\":" + json_list(heads_hex(up)) +
                          ",\"changed\":false,\"checked_out\":false,\"conflicted\":false}\n");
}

TEST_F(SyncCommandsTest, PullWarnsOfConflictsAndHintsAtBookmarksBehind) {
  commit_in(up, "a.txt", "one\n", "first");
  ASSERT_EQ(vek({"bookmark", "create", "feature"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "create", "fix"}).code, 0);
  clone_down();
  for (const std::string b : {"feature", "fix"}) ASSERT_EQ(vek_in(down, {"bookmark", "create", b}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "feature"}).code, 0);
  commit_in(up, "f.txt", "f1\n", "f1");
  commit_in(up, "f.txt", "f2\n", "f2");
  ASSERT_EQ(vek({"bookmark", "switch", "fix"}).code, 0);
  commit_in(up, "g.txt", "g1\n", "g1");
  ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
  commit_in(up, "a.txt", "theirs\n", "upstream edit");
  commit_in(down, "a.txt", "ours\n", "local edit");

  auto r = vek_in(down, {"pull"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "* Pulled: main now has 2 heads; working copy updated\n"
            "  ! the result has conflicts; see vek status\n"
            "  i feature is 2 changes behind origin/feature: vek bookmark switch feature then vek pull to take them\n"
            "  i fix is 1 change behind origin/fix: vek bookmark switch fix then vek pull to take it\n");
  EXPECT_EQ(vek_in(down, {"status"}).code, 2);

  // Another remote's pull still measures against origin, and names the remote pulled from.
  ASSERT_EQ(vek_in(down, {"remote", "add", "mirror", up}).code, 0);
  auto other = vek_in(down, {"pull", "mirror"});
  EXPECT_EQ(other.out,
            "* main is up to date with mirror.\n"
            "  i feature is 2 changes behind mirror/feature: vek bookmark switch feature then vek pull to take them\n"
            "  i fix is 1 change behind mirror/fix: vek bookmark switch fix then vek pull to take it\n");
  auto json = vek_in(down, {"pull", "--json"});
  EXPECT_NE(json.out.find("\"conflicted\":true}"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("behind"), std::string::npos);
}

TEST_F(SyncCommandsTest, FetchAndPullFailures) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  const std::string stranger = dir.path() + "/stranger";
  stdfs::create_directories(stranger);
  ASSERT_EQ(vek_in(stranger, {"init"}).code, 0);
  ASSERT_EQ(vek_in(down, {"remote", "add", "other", stranger}).code, 0);
  const std::string outside = dir.path() + "/outside";
  stdfs::create_directories(outside);
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {down, {"fetch", "nowhere"}, "error: no remote named nowhere; add one with `vek remote add`\n"},
      {down, {"pull", "nowhere"}, "error: no remote named nowhere; add one with `vek remote add`\n"},
      {down,
       {"fetch", "other"},
       "error: remote other is a different repository (repository IDs differ); check its URL with `vek remote list`\n"},
      {down,
       {"pull", "other", "--json"},
       "error: remote other is a different repository (repository IDs differ); check its URL with `vek remote list`\n"},
      {outside, {"fetch"}, "error: opening repository: "},
      {outside, {"pull"}, "error: opening repository: "},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto r = vek_in(c.cwd, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace vek::e2e
