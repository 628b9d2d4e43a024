// vek push and vek push --delete driven end to end, and the round trip a new user makes: init,
// commit, push to an empty remote, clone elsewhere, commit and push there, pull back.
#include <filesystem>
#include <fstream>

#include "tests/e2e/sync_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class PushCommandTest : public SyncFixture {
 protected:
  std::string hub = dir.path() + "/hub";

  // An empty repository that takes the id of the first push it receives.
  void make_unbound_hub() {
    ASSERT_EQ(vek_in(dir.path(), {"init", "--bare", "hub"}).code, 0);
    ASSERT_TRUE(stdfs::exists(hub + "/.vek/unbound"));
  }
  // `vek log --json` without its first entry, the working copy's own change.
  std::string committed_history(const std::string& cwd) {
    const std::string log = vek_in(cwd, {"log", "--json"}).out;
    const auto second = log.find("},{\"hash\":");
    return second == std::string::npos ? log : log.substr(second);
  }
};

TEST_F(PushCommandTest, FirstPushThenCloneAndBackAgain) {
  make_unbound_hub();
  ASSERT_EQ(vek({"identity", "create", "--name", "Ann", "--email", "ann@example.org", "--local"}).code, 0);
  ASSERT_EQ(vek({"config", "core.sign", "change"}).code, 0);
  commit_in(up, "a.txt", "one\n", "first");
  ASSERT_EQ(vek({"tag", "create", "v1", "-m", "first release"}).code, 0);
  ASSERT_EQ(vek({"remote", "add", "origin", "../hub"}).code, 0);
  auto first = vek({"push"});
  EXPECT_EQ(first.code, 0) << first.err;
  // The tag the remote lacks travels with the bookmark and has its own result.
  EXPECT_EQ(first.out, "* Pushed origin/main - updated\n* Pushed origin/tags/v1 - updated\n");
  EXPECT_FALSE(stdfs::exists(hub + "/.vek/unbound"));

  auto cloned = vek_in(dir.path(), {"clone", "hub", "down"});
  ASSERT_EQ(cloned.code, 0) << cloned.err;
  EXPECT_EQ(read_file(down + "/a.txt"), "one\n");
  ASSERT_EQ(vek_in(down, {"identity", "create", "--name", "Bo", "--email", "bo@example.org", "--local"}).code, 0);
  ASSERT_EQ(vek_in(down, {"config", "core.sign", "change"}).code, 0);
  commit_in(down, "b.txt", "two\n", "second");
  auto back = vek_in(down, {"push"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.out, "* Pushed origin/main - updated\n");

  auto pulled = vek({"pull"});
  EXPECT_EQ(pulled.code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "* Pulled: main now has 2 heads; working copy updated\n");
  // Files, history with its signatures, and tags are the same on both sides.
  for (const std::string f : {"a.txt", "b.txt"}) EXPECT_EQ(read(f), read_file(down + "/" + f)) << f;
  EXPECT_EQ(heads_hex(up), heads_hex(down));
  EXPECT_EQ(committed_history(up), committed_history(down));
  EXPECT_NE(committed_history(up).find("\"signature\":{"), std::string::npos);
  EXPECT_EQ(vek({"tag", "list", "--json"}).out, vek_in(down, {"tag", "list", "--json"}).out);
  EXPECT_EQ(vek({"verify"}).code, 0);
  EXPECT_EQ(vek_in(down, {"verify"}).code, 0);
}

TEST_F(PushCommandTest, PushResultsAndJson) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  commit_in(down, "a.txt", "two\n", "second");
  auto pushed = vek_in(down, {"push", "origin"});
  EXPECT_EQ(pushed.code, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "* Pushed origin/main - updated\n");
  EXPECT_EQ(heads_hex(up), heads_hex(down));

  auto again = vek_in(down, {"push"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "* Pushed origin/main - already up to date\n");

  // A named bookmark goes under its own name.
  ASSERT_EQ(vek_in(down, {"bookmark", "create", "topic"}).code, 0);
  auto named = vek_in(down, {"push", "-b", "topic"});
  EXPECT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(named.out, "* Pushed origin/topic - updated\n");

  commit_in(down, "a.txt", "three\n", "third");
  auto json = vek_in(down, {"push", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  const std::string prefix = "[{\"name\":\"main\",\"ok\":true,\"reason\":\"\",\"state\":\"";
  ASSERT_TRUE(json.out.starts_with(prefix)) << json.out;
  EXPECT_EQ(json.out.size(), prefix.size() + 64 + std::string("\"}]\n").size()) << json.out;
  EXPECT_TRUE(json.out.ends_with("\"}]\n"));
}

TEST_F(PushCommandTest, RefusalsBeforeAndByTheRemote) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  // The remote moved on: pushing would drop its change.
  commit_in(up, "u.txt", "upstream\n", "upstream only");
  commit_in(down, "d.txt", "downstream\n", "downstream only");
  auto behind = vek_in(down, {"push"});
  EXPECT_EQ(behind.code, 1);
  EXPECT_EQ(behind.out, "");
  EXPECT_TRUE(behind.err.starts_with("error: the remote has change ")) << behind.err;
  EXPECT_NE(behind.err.find("pull first (`vek pull origin`), then push again"), std::string::npos) << behind.err;
  // Force does not push over a change this side has never seen.
  auto blind = vek_in(down, {"push", "--force"});
  EXPECT_EQ(blind.code, 1);
  EXPECT_TRUE(blind.err.starts_with("error: the remote has change ")) << blind.err;
  // Once fetched it is known but not in this state: refused as a non-fast-forward, unless forced.
  ASSERT_EQ(vek_in(down, {"fetch"}).code, 0);
  auto unforced = vek_in(down, {"push"});
  EXPECT_EQ(unforced.code, 1);
  EXPECT_TRUE(unforced.err.starts_with("error: not a fast-forward: remote head ")) << unforced.err;
  auto forced = vek_in(down, {"push", "--force"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(forced.out, "* Pushed origin/main - updated\n");

  // The remote keeps its default bookmark: a refusal is a result, printed, with exit code 1.
  auto kept = vek_in(down, {"push", "--delete", "main"});
  EXPECT_EQ(kept.code, 1);
  EXPECT_TRUE(kept.out.starts_with("x Rejected origin/main - ")) << kept.out;
  auto kept_json = vek_in(down, {"push", "--delete", "main", "--json"});
  EXPECT_EQ(kept_json.code, 1);
  EXPECT_TRUE(kept_json.out.starts_with("[{\"name\":\"main\",\"ok\":false,\"reason\":\"")) << kept_json.out;
  EXPECT_TRUE(kept_json.out.ends_with("\",\"state\":\"\"}]\n")) << kept_json.out;

  auto missing = vek_in(down, {"push", "nowhere"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: no remote named nowhere; add one with `vek remote add`\n");
}

TEST_F(PushCommandTest, DeleteKeepsTheLocalBookmark) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  ASSERT_EQ(vek_in(down, {"bookmark", "create", "old"}).code, 0);
  ASSERT_EQ(vek_in(down, {"push", "-b", "old"}).code, 0);
  auto deleted = vek_in(down, {"push", "--delete", "old"});
  EXPECT_EQ(deleted.code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "* Deleted origin/old\n");
  EXPECT_NE(vek_in(down, {"bookmark", "list"}).out.find("old"), std::string::npos);
  EXPECT_EQ(vek({"bookmark", "list"}).out.find("old"), std::string::npos);

  ASSERT_EQ(vek_in(down, {"push", "-b", "old"}).code, 0);
  auto json = vek_in(down, {"push", "--delete", "old", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "[{\"name\":\"old\",\"ok\":true,\"reason\":\"\",\"state\":\"\"}]\n");
}

TEST_F(PushCommandTest, SealedChangesAreListedBeforeThePushGoesOut) {
  commit_in(up, "a.txt", "one\n", "first");
  clone_down();
  ASSERT_EQ(vek_in(down, {"identity", "create", "--name", "Bo", "--email", "bo@example.org", "--local"}).code, 0);
  commit_in(down, "a.txt", "two\n", "second change");
  auto r = vek_in(down, {"push"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string head = "  i sealing 1 change with your key:\n    #";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_EQ(r.out.substr(head.size() + 12), " second change\n* Pushed origin/main - updated\n");
  // The JSON document stays alone on standard output.
  commit_in(down, "a.txt", "three\n", "third change");
  auto json = vek_in(down, {"push", "--json"});
  EXPECT_TRUE(json.out.starts_with("[{\"name\":\"main\",\"ok\":true")) << json.out;
}

}  // namespace
}  // namespace vek::e2e
