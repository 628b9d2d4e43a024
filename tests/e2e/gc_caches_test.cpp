// vek gc gives back the state caches nothing loads again for the heads it has now: the file a
// workspace's cache last replaced, and every cache of a forgotten workspace, which would
// otherwise keep that workspace's changes from ever being pruned. What the commands print stays
// the same, and what the kept cache alone needs stays readable.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class GcCaches : public ::testing::Test {
 public:
  TempDir dir;
  std::string base = stdfs::canonical(dir.path()).string();
  std::string home = base + "/home";
  std::string repo = base + "/repo";
  std::string index = repo + "/.vek/index";

  RunResult vek(const std::string& cwd, const std::vector<std::string>& args) const {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}};
    return run_vek(args, opt);
  }
  std::string ok(const std::string& cwd, const std::vector<std::string>& args) const {
    RunResult r = vek(cwd, args);
    EXPECT_EQ(r.code, 0) << args[0] << " in " << cwd << ": " << r.err;
    return r.out;
  }
  static void put(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The names in `.vek/index` that begin with `prefix`.
  std::set<std::string> cache_names(const std::string& prefix) const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(index)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.insert(n);
    }
    return out;
  }
  // "Committed <change id> #<hash prefix>  <message>": the change id.
  static std::string committed_id(const std::string& out) {
    const auto at = out.find("Committed ");
    if (at == std::string::npos) return "";
    return out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  }
  // The change ids of the commits, oldest first.
  std::vector<std::string> history(int commits) const {
    std::vector<std::string> ids;
    stdfs::create_directories(repo);
    ok(repo, {"init"});
    std::string lines;
    for (int i = 1; i <= commits; ++i) {
      lines += "line " + std::to_string(i) + "\n";
      put(repo + "/main.txt", lines);
      put(repo + "/dir/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
      ids.push_back(committed_id(ok(repo, {"commit", "-m", "commit " + std::to_string(i)})));
    }
    return ids;
  }
};

TEST_F(GcCaches, SpareAndForgottenCachesGoAndOutputStaysTheSame) {
  const auto ids = history(4);
  ok(repo, {"workspace", "add", "../ws2"});
  put(base + "/ws2/main.txt", "changed in the second workspace\n");
  ok(base + "/ws2", {"commit", "-m", "from ws2"});
  const auto own = cache_names("state-");
  ok(repo, {"workspace", "forget", "../ws2"});
  // The current workspace's cache, the file it replaced, and the forgotten workspace's.
  ASSERT_GE(own.size(), 3u);
  ASSERT_TRUE(std::any_of(own.begin(), own.end(), [](const std::string& n) { return n.ends_with(".previous"); }));

  const std::string status = ok(repo, {"status"});
  const std::string log = ok(repo, {"log"});
  const std::string cat = ok(repo, {"cat", "main.txt"});
  ok(repo, {"gc"});

  // Only the cache the workspace loads from stays.
  const auto left = cache_names("state-");
  ASSERT_EQ(left.size(), 1u);
  const std::string kept = *left.begin();
  EXPECT_TRUE(own.contains(kept));
  EXPECT_FALSE(kept.ends_with(".previous"));
  EXPECT_TRUE(cache_names("set-aside-").empty());
  EXPECT_EQ(ok(repo, {"status"}), status);
  EXPECT_EQ(ok(repo, {"log"}), log);
  EXPECT_EQ(ok(repo, {"cat", "main.txt"}), cat);
  EXPECT_EQ(ok(repo, {"fsck"}).find("missing"), std::string::npos);
  // Going back and forth without the replaced file builds the states another way.
  ok(repo, {"checkout", ids[2]});
  EXPECT_EQ(read_file(repo + "/main.txt"), "line 1\nline 2\nline 3\n");
  ok(repo, {"checkout", ids[3]});
  EXPECT_EQ(read_file(repo + "/main.txt"), cat);
}

TEST_F(GcCaches, ForgottenWorkspaceCacheGoesWithGcNow) {
  (void)history(2);
  ok(repo, {"config", "core.op-retention", "0"});
  ok(repo, {"workspace", "add", "../ws2"});
  const std::string ws2 = base + "/ws2";
  ok(ws2, {"bookmark", "create", "side"});
  ok(ws2, {"bookmark", "switch", "side"});
  put(ws2 + "/side.txt", "only on the side bookmark\n");
  const std::string committed = ok(ws2, {"commit", "-m", "side work"});
  RunResult side = vek(ws2, {"cat", "-r", "side", "side.txt"});
  ASSERT_EQ(side.code, 0) << side.err;
  ASSERT_FALSE(committed_id(committed).empty()) << committed;
  const std::string log = ok(repo, {"log"});
  ok(repo, {"workspace", "forget", "../ws2"});
  ok(repo, {"bookmark", "delete", "side"});
  // Nothing but the forgotten workspace's cache names the side change now.
  ok(repo, {"gc", "--now"});
  EXPECT_EQ(cache_names("state-").size(), 1u);
  EXPECT_TRUE(cache_names("set-aside-").empty());
  EXPECT_EQ(ok(repo, {"log"}), log);
  EXPECT_EQ(ok(repo, {"fsck"}).find("missing"), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
