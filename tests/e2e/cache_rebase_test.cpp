// The workspace's cached state file started again from a checkpoint (by gc, and by the commit
// that writes a checkpoint) is much smaller than the file grown commit by commit, and every
// command answers from it as from the grown one. Its records keep their graph keys, so the
// manifest still vouches for the files and a status after touching them builds no graph.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class CacheRebase : public E2eRepoTest {
 protected:
  std::string ok(const std::vector<std::string>& args) {
    RunResult r = vek(args);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return r.out;
  }
  // The workspace's cached state file (there is one workspace).
  stdfs::path cache_file() {
    for (const auto& e : stdfs::directory_iterator(wc + "/.vek/index")) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("state-") && n.find('.') == std::string::npos) return e.path();
    }
    return {};
  }
  std::uintmax_t cache_size() {
    const stdfs::path p = cache_file();
    return p.empty() ? 0 : stdfs::file_size(p);
  }
  // Commit `n` of a history whose three files grow and change a little every time (long
  // enough that their checkpoint graphs are stored as blobs of their own).
  // The change id it committed ("Committed <change id> #<hash>  <message>").
  std::string step(int n) {
    for (const std::string f : {"a.txt", "b.txt", "dir/c.txt"}) {
      std::string text;
      for (int i = 0; i < 40 + 6 * n; ++i)
        text += f + " line " + std::to_string(i) + (i % 7 == n % 7 ? " edited " + std::to_string(n) : "") + "\n";
      put(f, text);
    }
    if (n % 5 == 0) put("new" + std::to_string(n) + ".txt", "added by " + std::to_string(n) + "\n");
    if (n == 9) std::filesystem::remove(wc + "/new5.txt");
    const std::string out = ok({"commit", "-m", "step " + std::to_string(n)});
    const auto at = out.find("Committed ");
    EXPECT_NE(at, std::string::npos) << out;
    return at == std::string::npos ? "" : out.substr(at + 10, out.find(' ', at + 10) - at - 10);
  }
  // What the commands print about the history and the working copy.
  std::vector<std::string> answers(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"status"},
                                               {"log"},
                                               {"diff"},
                                               {"show", ids[3]},
                                               {"diff", ids[9]},
                                               {"cat", "a.txt"},
                                               {"cat", "-r", ids[2], "dir/c.txt"},
                                               {"blame", "b.txt"},
                                               {"log", "--path", "dir/c.txt"}})
      out.push_back(ok(args));
    return out;
  }
  // The graph key the manifest records for each file that has one, by path.
  std::map<std::string, std::string> manifest_keys() {
    std::map<std::string, std::string> keys;
    for (const auto& ws : stdfs::directory_iterator(wc + "/.vek/workspaces")) {
      std::istringstream lines(read_file((ws.path() / "manifest").string()));
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
        if (fields.size() == 7 && fields[4] != "-") keys[fields[6]] = fields[4];
      }
    }
    return keys;
  }
  // Every file's time moved on, its bytes the same.
  void touch_all() {
    const auto later = stdfs::file_time_type::clock::now() + std::chrono::seconds(5);
    for (const auto& e : stdfs::recursive_directory_iterator(wc)) {
      if (e.path().string().find("/.vek") != std::string::npos || !e.is_regular_file()) continue;
      stdfs::last_write_time(e.path(), later);
    }
  }
};

TEST_F(CacheRebase, GcStartsTheCacheFromTheCheckpointAndAnswersStayTheSame) {
  ok({"config", "core.checkpoint-interval", "0"});
  std::vector<std::string> ids;
  for (int n = 0; n < 24; ++n) ids.push_back(step(n));
  put("a.txt", read("a.txt") + "not committed\n");
  const auto before = answers(ids);
  const auto before_keys = manifest_keys();
  ASSERT_GE(before_keys.size(), 3u);
  const auto grown = cache_size();
  ASSERT_GT(grown, 0u);

  ok({"checkpoint"});
  ok({"gc"});
  const auto rebased = cache_size();
  EXPECT_LT(rebased * 4, grown * 3) << grown << " -> " << rebased;
  EXPECT_EQ(answers(ids), before);

  // The manifest's graph keys still match the cache's: touched files are taken as they are,
  // not read and compared against graphs built again, which would key them anew.
  const auto keys = manifest_keys();
  ASSERT_EQ(keys.size(), before_keys.size());
  EXPECT_EQ(keys, before_keys);
  put("fresh.txt", "new\n");
  touch_all();
  EXPECT_NE(ok({"status"}).find("fresh.txt"), std::string::npos);
  const auto touched = manifest_keys();
  for (const auto& [path, key] : before_keys)
    EXPECT_EQ(touched.contains(path) ? touched.at(path) : "", key) << path;
  // And the history goes on from it as before.
  (void)step(24);
  EXPECT_EQ(ok({"cat", "a.txt"}), read("a.txt"));
  EXPECT_EQ(ok({"status"}).find("modified"), std::string::npos);
  EXPECT_EQ(ok({"fsck"}).find("missing"), std::string::npos);
}

TEST_F(CacheRebase, TheCommitWritingACheckpointStartsTheCacheFromIt) {
  ok({"config", "core.checkpoint-interval", "12"});
  std::vector<std::uintmax_t> sizes;
  std::vector<std::string> pointers;
  const stdfs::path pointer = wc + "/.vek/checkpoints/main";
  for (int n = 0; n < 26; ++n) {
    (void)step(n);
    sizes.push_back(cache_size());
    pointers.push_back(stdfs::exists(pointer) ? read_file(pointer.string()) : "");
  }
  // The commits that wrote a new checkpoint left a file smaller than the one before them;
  // every other commit grew it.
  int rebased = 0;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    if (pointers[i] != pointers[i - 1]) {
      EXPECT_LT(sizes[i], sizes[i - 1]) << "commit " << i;
      ++rebased;
    } else if (i > 1) {
      EXPECT_GT(sizes[i], sizes[i - 1]) << "commit " << i;
    }
  }
  EXPECT_EQ(rebased, 2);
  for (const std::string f : {"a.txt", "b.txt", "dir/c.txt"}) EXPECT_EQ(ok({"cat", f}), read(f)) << f;
  put("b.txt", read("b.txt") + "more\n");
  EXPECT_NE(ok({"diff"}).find("+more"), std::string::npos);
}

// A cache file that fails its check is of no use to any load: gc removes it, and the next
// command that loads the state writes a good one.
TEST_F(CacheRebase, GcRemovesACacheFileNoLoadCanUse) {
  struct Case {
    const char* name;
    void (*damage)(std::string&);
  };
  const Case cases[] = {
      {"cut short", [](std::string& b) { b.resize(b.size() / 2); }},
      {"a byte of the body changed", [](std::string& b) { b[b.size() - 40] ^= 0x01; }},
      // One head: its count, the head, then the check.
      {"a byte of the check changed", [](std::string& b) { b[4 + 32 + 5] ^= 0x80; }},
      {"empty", [](std::string& b) { b.clear(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    (void)step(n++);
    (void)step(n++);
    const stdfs::path file = cache_file();
    ASSERT_FALSE(file.empty()) << c.name;
    const std::string log = ok({"log"});
    std::string bytes = read_file(file.string());
    c.damage(bytes);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ok({"gc"});
    EXPECT_FALSE(stdfs::exists(file)) << c.name;
    EXPECT_EQ(ok({"log"}), log) << c.name;
    put("a.txt", read("a.txt") + "edit\n");
    EXPECT_NE(ok({"diff"}).find("+edit"), std::string::npos) << c.name;
    EXPECT_TRUE(stdfs::exists(file)) << c.name;
  }
}

}  // namespace
}  // namespace vek::e2e
