// A commit leaves the workspace's cached state file written for its new heads, from the state
// it grew: byte for byte the file a later command would write by growing the older file by the
// new change, and the read commands print the same with it as without any file.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class CacheAfterCommit : public E2eRepoTest {
 protected:
  fs::path index_dir() { return fs::path(wc) / ".vek" / "index"; }
  // The workspace's cache file (there is one workspace).
  fs::path cache_path() {
    for (const auto& e : fs::directory_iterator(index_dir()))
      if (e.path().filename().string().starts_with("state-") && !e.path().has_extension()) return e.path();
    return {};
  }
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  void forget_caches() {
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(index_dir()))
      if (e.path().filename().string().starts_with("state-")) gone.push_back(e.path());
    for (const auto& p : gone) fs::remove(p);
  }
};

// Ages are shown relative to the clock, so a slow run can see one change turn from "just now"
// into "a minute ago" between the two reads it compares: they are compared without them.
std::string without_ages(const std::string& out) {
  static const std::regex age(R"((just now|an? (minute|hour) ago|\d+ (minutes|hours) ago))");
  return std::regex_replace(out, age, "<age>");
}

std::string large_text(const std::string& tag, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += tag + " line " + std::to_string(i) + " of a text too long to stay inline\n";
  return out;
}

TEST_F(CacheAfterCommit, WrittenForTheNewHeadsAsAGrowingLoadWritesIt) {
  struct Step {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // written before the commit
    std::vector<std::string> removed;
    std::vector<std::string> args;  // after "commit -m <name>"
    bool status_first = false;      // the edit recorded by a status before the commit
  };
  std::vector<Step> steps{
      {"first commit", {{"a.txt", "one\ntwo\n"}, {"big.txt", large_text("big", 200)}, {"lib/c.txt", "c\n"}}, {}, {}},
      {"an edit of a file", {{"a.txt", "one\ntwo\nthree\n"}}, {}, {}},
      {"a large insert into a file", {{"a.txt", "one\n" + large_text("grown", 150) + "three\n"}}, {}, {}},
      {"a removed file and a new one", {{"lib/d.txt", "d\n"}}, {"lib/c.txt"}, {}},
      {"one named path of two edits", {{"a.txt", "one\nthree\n"}, {"big.txt", "short now\n"}}, {}, {"a.txt"}},
      {"the rest", {}, {}, {}},
      {"a new large file by hunks", {{"huge.txt", large_text("huge", 300)}}, {}, {"--hunks", "0,1"}},
  };
  // A long-edited file: its view is kept, and a status then serves it from the view without
  // building its graph, so the commit after that status applies its change to the record.
  std::string long_text;
  for (int i = 0; i < 10; ++i) {
    long_text += "edit " + std::to_string(i) + "\n";
    steps.push_back({"edit " + std::to_string(i) + " of a long-edited file", {{"long.txt", long_text}}, {}, {}, i >= 8});
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& [path, text] : step.files) put(path, text);
    for (const auto& path : step.removed) fs::remove(fs::path(wc) / path);
    if (step.status_first) {
      ASSERT_EQ(vek({"status"}).code, 0);
    }
    std::vector<std::string> args{"commit", "-m", step.name};
    args.insert(args.end(), step.args.begin(), step.args.end());
    auto committed = vek(args);
    ASSERT_EQ(committed.code, 0) << committed.err;
    const auto at = committed.out.find("Committed ");
    ASSERT_NE(at, std::string::npos) << committed.out;
    const std::string change = committed.out.substr(at + 10, committed.out.find(' ', at + 10) - at - 10);

    const fs::path current = cache_path();
    ASSERT_FALSE(current.empty());
    const std::string after_commit = read_file(current.string());
    // The file the commit replaced, written for the heads before it, grown by a command that
    // refreshes the cache: the commit's file is that one. A first commit found none (its
    // snapshot leaves the file to it), and a command then builds it from the changes.
    fs::path previous = current;
    previous += ".previous";
    if (step.name == "first commit" && !fs::exists(previous)) fs::remove(current);
    else {
      ASSERT_TRUE(fs::exists(previous));
      fs::rename(previous, current);
    }
    // A status with an untracked file in place snapshots, loading the base with the cache.
    put("probe.txt", "probe\n");
    auto status = vek({"status"});
    ASSERT_EQ(status.code, 0) << status.err;
    fs::remove(fs::path(wc) / "probe.txt");
    EXPECT_EQ(read_file(current.string()), after_commit);

    // The read commands say the same with the commit's file as with none.
    const std::vector<std::vector<std::string>> reads{
        {"log"}, {"cat", "a.txt"}, {"cat", "big.txt"}, {"blame", "a.txt"}, {"show", change}, {"diff", change}, {"status"}};
    std::vector<RunResult> cached;
    write_bytes(current, after_commit);
    for (const auto& r : reads) cached.push_back(vek(r));
    forget_caches();
    for (std::size_t i = 0; i < reads.size(); ++i) {
      SCOPED_TRACE(reads[i][0]);
      auto without = vek(reads[i]);
      EXPECT_EQ(cached[i].code, without.code);
      EXPECT_EQ(without_ages(cached[i].out), without_ages(without.out));
      EXPECT_EQ(cached[i].err, without.err);
    }
    // The next commit starts from the file this one left.
    forget_caches();
    write_bytes(current, after_commit);
  }
}

// A first commit of more files than a change keeps one record each for (their records are held
// as the bytes the file stores): the file it writes is the one a load from the changes writes,
// and the commit after it grows that file alike.
TEST_F(CacheAfterCommit, AFirstCommitOfManyFilesWritesTheFileALoadWrites) {
  for (int i = 0; i < 4300; ++i) {
    std::string text = "file " + std::to_string(i) + "\n";
    if (i % 700 == 0) text += large_text("big " + std::to_string(i), 80);
    put("d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt", text);
  }
  for (const std::string step : {"first", "second"}) {
    SCOPED_TRACE(step);
    if (step == "second") {
      put("d1/f1.txt", "file 1\nchanged\n");
      put("d0/f700.txt", "short now\n");
      put("new.txt", "new\n");
      fs::remove(fs::path(wc) / "d2/f2.txt");
    }
    auto committed = vek({"commit", "-m", step});
    ASSERT_EQ(committed.code, 0) << committed.err;
    const fs::path current = cache_path();
    ASSERT_FALSE(current.empty());
    const std::string after_commit = read_file(current.string());
    forget_caches();
    put("probe.txt", "probe\n");
    auto status = vek({"status"});
    ASSERT_EQ(status.code, 0) << status.err;
    fs::remove(fs::path(wc) / "probe.txt");
    ASSERT_FALSE(cache_path().empty());
    EXPECT_EQ(read_file(cache_path().string()), after_commit);
    EXPECT_EQ(vek({"cat", "d0/f700.txt"}).out, read("d0/f700.txt"));
    EXPECT_EQ(vek({"cat", "d0/f4292.txt"}).out, "file 4292\n");
    auto fsck = vek({"fsck"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    // The next commit starts from the file this one left.
    forget_caches();
    write_bytes(current, after_commit);
  }
}

// How many times VEK_TIMINGS told the phase `name` (not the longer names it starts).
std::size_t count_phase(const std::string& err, const std::string& name) {
  const std::string start = "timing " + name + " ";
  std::size_t n = 0;
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    if (err.compare(at, start.size(), start) == 0) {
      const std::size_t figure = err.find_first_not_of(' ', at + start.size());
      if (figure < end && std::isdigit(static_cast<unsigned char>(err[figure]))) ++n;
    }
    at = end + 1;
  }
  return n;
}

// When the file is stale at commit time (after a pull, or a checkout that left it), the commit
// writes it once, for its new heads: its snapshot, or the recorded snapshot it recalls, loads
// the base from the stale file without writing it for the heads the commit moves away from.
TEST_F(CacheAfterCommit, AStaleFileIsWrittenOnceByTheCommit) {
  for (const bool status_first : {false, true}) {
    SCOPED_TRACE(status_first ? "recorded snapshot" : "snapshot");
    put("a.txt", "a\n");
    put("big.txt", large_text("big", 120));
    ASSERT_EQ(vek({"commit", "-m", "one"}).code, 0);
    const fs::path current = cache_path();
    ASSERT_FALSE(current.empty());
    const std::string stale = read_file(current.string());
    put("a.txt", "a\nb\n");
    ASSERT_EQ(vek({"commit", "-m", "two"}).code, 0);

    put("big.txt", large_text("big", 120) + "more\n");
    put("c.txt", "c\n");
    if (status_first) {
      ASSERT_EQ(vek({"status"}).code, 0);
      write_bytes(current, stale);  // the status wrote it for the base
    } else {
      write_bytes(current, stale);
    }
    auto committed = timed({"commit", "-m", "three"});
    ASSERT_EQ(committed.code, 0) << committed.err;
    if (status_first) {
      EXPECT_NE(committed.err.find("commit: recorded snapshot"), std::string::npos) << committed.err;
    }
    EXPECT_EQ(count_phase(committed.err, "write: state index"), 1u) << committed.err;
    const std::string after_commit = read_file(current.string());
    fs::path previous = current;
    previous += ".previous";
    // The file it replaced is the stale one, not one written for the base in between.
    EXPECT_TRUE(read_file(previous.string()) == stale);

    // Byte for byte the file a command writes growing the stale file by both changes.
    write_bytes(current, stale);
    put("probe.txt", "probe\n");
    ASSERT_EQ(vek({"status"}).code, 0);
    fs::remove(fs::path(wc) / "probe.txt");
    EXPECT_TRUE(read_file(current.string()) == after_commit);
    // And the one a command builds from the changes with no file at all (another probe: the
    // status would otherwise be answered from the snapshot it recorded for the first).
    forget_caches();
    put("probe.txt", "another probe\n");
    ASSERT_EQ(vek({"status"}).code, 0);
    fs::remove(fs::path(wc) / "probe.txt");
    EXPECT_TRUE(read_file(current.string()) == after_commit);
  }
}

// A merge ends as a checkout of the merged heads, which leaves the file written for them: the
// one a later command would write growing the file from before the merge.
TEST_F(CacheAfterCommit, AMergeLeavesTheFileForTheMergedHeads) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  ASSERT_EQ(vek({"commit", "-m", "one"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "create", "side"}).code, 0);
  put("a.txt", "a\nmain\n");
  ASSERT_EQ(vek({"commit", "-m", "two"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "side", "--discard"}).code, 0);
  put("b.txt", "b\nside\n");
  ASSERT_EQ(vek({"commit", "-m", "three"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "main", "--discard"}).code, 0);
  auto merged = vek({"merge", "side"});
  ASSERT_EQ(merged.code, 0) << merged.err;

  const fs::path current = cache_path();
  ASSERT_FALSE(current.empty());
  const std::string after_merge = read_file(current.string());
  fs::path previous = current;
  previous += ".previous";
  ASSERT_TRUE(fs::exists(previous));
  fs::rename(previous, current);
  put("probe.txt", "probe\n");
  ASSERT_EQ(vek({"status"}).code, 0);
  fs::remove(fs::path(wc) / "probe.txt");
  EXPECT_EQ(read_file(current.string()), after_merge);
}

}  // namespace
}  // namespace vek::e2e
