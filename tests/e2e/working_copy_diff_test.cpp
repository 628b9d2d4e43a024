// `vek diff` of recorded uncommitted work: its text comes from the cached state file's change
// records and tree, the base never loaded, and is the same as with the base loaded (no cache
// file) and as after a full snapshot (no record).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class WorkingCopyDiff : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    // Lines from three changes, and a move in the history, so deleted lines name several changes.
    put("a.txt", "l1\nl2\nl3\nl4\nl5\nl6\n");
    put("b.txt", "bee\nbuzz\n");
    put("d/c.txt", "sea\n");
    put("run.sh", "echo\n");
    commit_in(wc, "first");
    put("a.txt", "l1\nL2\nl3\nl4\nl5\nl6\nl7\n");
    fs::rename(fs::path(wc) / "d/c.txt", fs::path(wc) / "d/c2.txt");
    commit_in(wc, "second");
    put("a.txt", "l1\nL2\nl3\nl4 again\nl5\nl6\nl7\n");
    put("e/new.txt", "new\n");
    commit_in(wc, "third");
  }

  void remove_matching(const fs::path& dir, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) fs::remove(e.path());
  }
  void forget_cached_states() { remove_matching(fs::path(wc) / ".vek" / "index", "state-"); }
  void forget_records() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
      fs::remove(e.path() / "snapshot-record");
  }
  static bool has(const RunResult& r, const std::string& phase) { return r.err.find(phase) != std::string::npos; }
};

TEST_F(WorkingCopyDiff, RecordedWorkIsShownFromTheCacheFileAsFromItsBase) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string shown;  // a line the diff must hold
  };
  const std::vector<Case> cases = {
      {"lines of three changes deleted", [&] { put("a.txt", "l3\nl5\nl6\nadded\n"); }, "-l4 again"},
      {"a file removed", [&] { fs::remove(fs::path(wc) / "b.txt"); }, "D b.txt"},
      {"moved and edited",
       [&] {
         fs::create_directories(fs::path(wc) / "f");
         fs::rename(fs::path(wc) / "d/c2.txt", fs::path(wc) / "f/c3.txt");
         put("f/c3.txt", "sea\nshore\n");
       },
       "+shore"},
      {"a new file and mode", [&] {
         put("g/h.txt", "aitch\n");
         ::chmod((wc + "/run.sh").c_str(), 0755);
       }, "+aitch"},
      {"a last line without its newline, bytes not UTF-8", [&] { put("e/new.txt", "n\xff\xfe\nlast"); }, "-new"},
  };
  // The cases pile up: each changes what the one before left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto status = vek({"status"});
    ASSERT_EQ(status.code, 0) << status.err;

    auto fast = timed({"diff"});
    ASSERT_EQ(fast.code, 0) << fast.err;
    EXPECT_TRUE(has(fast, "diff: recorded change from the cache file")) << fast.err;
    EXPECT_FALSE(has(fast, "load: state index")) << fast.err;
    EXPECT_FALSE(has(fast, "snapshot: read working copy")) << fast.err;
    EXPECT_NE(fast.out.find(c.shown), std::string::npos) << fast.out;

    // No cache file: the recorded change against its base, loaded.
    forget_cached_states();
    auto loaded = timed({"diff"});
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    EXPECT_TRUE(has(loaded, "diff: recorded snapshot")) << loaded.err;
    EXPECT_EQ(fast.out, loaded.out);

    // No record: a full snapshot.
    forget_records();
    auto full = timed({"diff"});
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_TRUE(has(full, "snapshot: read working copy")) << full.err;
    EXPECT_EQ(fast.out, full.out);
  }
}

// A cache file that does not check is not believed: the base is loaded instead, and the text
// is the same.
TEST_F(WorkingCopyDiff, ADamagedCacheFileIsPassedOver) {
  put("a.txt", "l1\nl3\n");
  ASSERT_EQ(vek({"status"}).code, 0);
  auto before = vek({"diff"});
  ASSERT_EQ(before.code, 0) << before.err;
  bool damaged = false;
  for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("state-") || name.ends_with(".previous")) continue;
    std::string bytes = read_file(e.path().string());
    ASSERT_GT(bytes.size(), 64u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    fs::remove(e.path());  // the file may be linked from elsewhere: a new file, not an edit in place
    std::ofstream(e.path(), std::ios::binary) << bytes;
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  auto after = timed({"diff"});
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_TRUE(has(after, "diff: recorded snapshot")) << after.err;
  EXPECT_EQ(before.out, after.out);
}

}  // namespace
}  // namespace vek::e2e
