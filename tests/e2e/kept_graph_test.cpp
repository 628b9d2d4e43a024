// Graphs of files with long histories are kept between commands and later builds start from
// them: what every command prints and writes is what it does with no kept graph, and a kept
// graph that is damaged or missing only means building again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class KeptGraphs : public E2eRepoTest {
 protected:
  std::vector<std::string> hashes;  // each commit's change, oldest first

  void SetUp() override {
    E2eRepoTest::SetUp();
    // Twelve commits of inserts, deletes and rewrites of one file: far past the point where
    // its built graph is kept.
    std::vector<std::string> lines;
    for (int i = 0; i < 30; ++i) lines.push_back("line " + std::to_string(i) + "\n");
    for (int c = 0; c < 12; ++c) {
      if (c % 3 == 0) lines.insert(lines.begin() + c, "added " + std::to_string(c) + "\n");
      if (c % 3 == 1) lines.erase(lines.begin() + 2 * c);
      if (c % 3 == 2) lines[c] = "rewritten " + std::to_string(c) + "\n";
      std::string text;
      for (const auto& l : lines) text += l;
      put("f.txt", text);
      put("other.txt", "other " + std::to_string(c) + "\n");
      commit("step " + std::to_string(c));
    }
  }

  void commit(const std::string& message) {
    auto r = vek({"commit", "-m", message});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto at = r.out.find("Committed ");
    ASSERT_NE(at, std::string::npos) << r.out;
    hashes.push_back(r.out.substr(at + 10, r.out.find(' ', at + 10) - at - 10));
  }

  static bool from_kept(const RunResult& r) { return r.err.find("some from kept graphs") != std::string::npos; }
  static std::string timing_free(const std::string& err) {
    std::string out;
    std::size_t at = 0;
    while (at < err.size()) {
      std::size_t end = err.find('\n', at);
      end = end == std::string::npos ? err.size() : end + 1;
      if (err.compare(at, 7, "timing ") != 0) out += err.substr(at, end - at);
      at = end;
    }
    return out;
  }

  fs::path kept_root() { return fs::path(wc) / ".vek" / "index" / "graphs"; }
  std::vector<fs::path> kept_files() {
    std::vector<fs::path> out;
    if (!fs::exists(kept_root())) return out;
    for (const auto& e : fs::recursive_directory_iterator(kept_root()))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }
  void forget_snapshot_records() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) {
      fs::remove(e.path() / "snapshot-record");
      fs::remove(e.path() / "manifest");
    }
  }

  // status and diff of the working copy as they are now, built without any kept graph.
  std::pair<RunResult, RunResult> without_kept() {
    const fs::path aside = fs::path(dir.path()) / "kept-aside";
    fs::remove_all(aside);
    if (fs::exists(kept_root())) fs::rename(kept_root(), aside);
    forget_snapshot_records();
    auto status = timed({"status"});
    auto diff = timed({"diff"});
    EXPECT_FALSE(from_kept(status)) << status.err;
    fs::remove_all(kept_root());
    if (fs::exists(aside)) fs::rename(aside, kept_root());
    forget_snapshot_records();
    return {status, diff};
  }
};

TEST_F(KeptGraphs, BuildsFromKeptGraphsGiveWhatFullBuildsGive) {
  put("f.txt", read("f.txt") + "one more\n");
  auto first = timed({"status"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_FALSE(kept_files().empty());  // built once, kept

  // The same working copy again: the graph comes from the kept one.
  forget_snapshot_records();
  auto status = timed({"status"});
  auto diff = timed({"diff"});
  EXPECT_TRUE(from_kept(status)) << status.err;
  auto [full_status, full_diff] = without_kept();
  EXPECT_EQ(status.out, full_status.out);
  EXPECT_EQ(diff.out, full_diff.out);
  EXPECT_EQ(first.out, full_status.out);
  EXPECT_NE(diff.out.find("one more"), std::string::npos) << diff.out;

  // A commit adds one change to the file's history: the next build starts from the graph kept
  // before it and applies that one.
  commit("one more");
  put("f.txt", "replaced\n" + read("f.txt").substr(read("f.txt").find('\n') + 1));
  forget_snapshot_records();
  status = timed({"status"});
  diff = timed({"diff"});
  EXPECT_TRUE(from_kept(status)) << status.err;
  auto [after_status, after_diff] = without_kept();
  EXPECT_EQ(status.out, after_status.out);
  EXPECT_EQ(diff.out, after_diff.out);
  EXPECT_EQ(timing_free(diff.err), timing_free(after_diff.err));
}

TEST_F(KeptGraphs, DamagedOrStrangeKeptGraphsAreBuiltAgain) {
  put("f.txt", read("f.txt") + "tail\n");
  // Without a manifest every file's graph is built, and kept, as in each case below.
  forget_snapshot_records();
  ASSERT_EQ(vek({"status"}).code, 0);
  auto files = kept_files();
  ASSERT_FALSE(files.empty());
  auto [full_status, full_diff] = without_kept();

  std::vector<std::string> good;
  for (const auto& f : files) good.push_back(read_file(f.string()));
  struct Case {
    const char* what;
    std::string (*damage)(std::string);
  } cases[] = {
      {"a byte flipped", [](std::string b) { b[b.size() / 2] ^= 0x40; return b; }},
      {"cut short", [](std::string b) { return b.substr(0, b.size() / 2); }},
      {"empty", [](std::string) { return std::string(); }},
      {"shorter than its checksum", [](std::string b) { return b.substr(0, 10); }},
      {"checked, but not a graph",
       [](std::string) {
         const std::string body = "\xa2\x00\x80\x01\x81\x02";  // {0: [], 1: [2]}: a bad vertex
         const Hash sum = hash::blake3(as_bytes(body));
         return std::string(reinterpret_cast<const char*>(sum.bytes.data()), 32) + body;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < files.size(); ++i)
      std::ofstream(files[i], std::ios::binary | std::ios::trunc) << c.damage(good[i]);
    forget_snapshot_records();
    auto status = timed({"status"});
    auto diff = timed({"diff"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_FALSE(from_kept(status)) << status.err;
    EXPECT_EQ(status.out, full_status.out);
    EXPECT_EQ(diff.out, full_diff.out);
  }

  // gc gives the cache's space back; the next build keeps the graph again.
  auto gc = vek({"gc"});
  ASSERT_EQ(gc.code, 0) << gc.err;
  EXPECT_TRUE(kept_files().empty());
  forget_snapshot_records();
  auto status = vek({"status"});
  EXPECT_EQ(status.out, full_status.out);
  EXPECT_FALSE(kept_files().empty());
}

TEST_F(KeptGraphs, CheckoutBackAndForthWritesTheSameFiles) {
  const std::string newest = read("f.txt");
  ASSERT_EQ(vek({"status"}).code, 0);
  // Each checkout builds the graphs of the files that differ, from kept graphs where it can.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto back = vek({"checkout", hashes[6]});
    ASSERT_EQ(back.code, 0) << back.err;
    const std::string old = read("f.txt");
    EXPECT_NE(old, newest);
    EXPECT_EQ(read("other.txt"), "other 6\n");
    auto forth = vek({"checkout", hashes.back()});
    ASSERT_EQ(forth.code, 0) << forth.err;
    EXPECT_EQ(read("f.txt"), newest);
    EXPECT_EQ(read("other.txt"), "other 11\n");
    auto status = vek({"status"});
    EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
  }
}

// A load that starts afresh lists a file's changes in the order it applied them, so the changes
// committed since a graph was kept can stand among the ones it holds. A merge then still starts
// from the kept graph, and writes what a merge with no kept graph writes.
TEST_F(KeptGraphs, MergeStartsFromAKeptGraphWhoseChangesAreNotFirstInTheRecord) {
  ASSERT_EQ(vek({"status"}).code, 0);
  ASSERT_FALSE(kept_files().empty());
  ASSERT_EQ(vek({"bookmark", "create", "side"}).code, 0);
  ASSERT_EQ(vek({"bookmark", "switch", "side"}).code, 0);
  const std::string base = read("f.txt");
  const std::size_t tail = base.rfind('\n', base.size() - 2) + 1;  // the last line
  // Two commits on each side: the more changes a load orders by hash, the less likely they all
  // come after the kept graph's.
  for (const char* word : {"side's", "side's own"}) {
    put("f.txt", base.substr(0, tail) + word + " last line\n");
    commit(word);
  }
  ASSERT_EQ(vek({"bookmark", "switch", "main"}).code, 0);
  const std::size_t second = base.find('\n') + 1;
  for (const char* word : {"main's", "main's own"}) {
    put("f.txt", std::string(word) + " first line\n" + base.substr(second));
    commit(word);
  }
  const std::string merged = "main's own first line\n" + base.substr(second, tail - second) + "side's own last line\n";

  // No cached state: the merge loads every change, in the order their dependencies allow.
  for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
    if (e.path().filename().string().starts_with("state-")) fs::remove(e.path());
  // The same repository with no kept graph, merged the full way.
  const std::string full = dir.path() + "/full";
  fs::copy(wc, full, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(fs::path(full) / ".vek" / "index" / "graphs");

  auto kept = timed({"merge", "side"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_TRUE(from_kept(kept)) << kept.err;
  auto rebuilt = timed({"merge", "side"}, full);
  ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
  EXPECT_FALSE(from_kept(rebuilt)) << rebuilt.err;
  EXPECT_EQ(kept.out, rebuilt.out);
  EXPECT_EQ(read("f.txt"), merged);
  EXPECT_EQ(read_file(full + "/f.txt"), merged);
  auto diff = vek({"diff"});
  EXPECT_EQ(diff.code, 0) << diff.err;
  EXPECT_EQ(diff.out, vek_in(full, {"diff"}).out);
  EXPECT_EQ(vek({"cat", "f.txt"}).out, merged);
  EXPECT_EQ(vek_in(full, {"cat", "f.txt"}).out, merged);
  auto status = vek({"status"});
  EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace vek::e2e
