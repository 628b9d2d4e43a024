// A conflicted working copy answered from the snapshot record: `vek status` and `vek log` give
// what a full snapshot gives, through every way of meeting the conflict, while commit and diff
// never take a conflicted record for their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class ConflictRecord : public E2eRepoTest {
 protected:
  // main and side each edit the middle line of a.txt and of d/c.txt; main is merged with side.
  void SetUp() override {
    E2eRepoTest::SetUp();
    put("a.txt", "one\ntwo\nthree\n");
    put("b.txt", "bee\n");
    put("d/c.txt", "sea\nsalt\nshore\n");
    commit("base");
    ok({"bookmark", "create", "side"});
    put("a.txt", "one\nmain two\nthree\n");
    put("d/c.txt", "sea\nmain salt\nshore\n");
    commit("main edit");
    ok({"bookmark", "switch", "side"});
    put("a.txt", "one\nside two\nthree\n");
    put("d/c.txt", "sea\nside salt\nshore\n");
    commit("side edit");
    ok({"bookmark", "switch", "main"});
    auto merged = vek({"merge", "side"});
    ASSERT_EQ(merged.code, 0) << merged.err;
    ASSERT_NE(merged.out.find("the result has conflicts"), std::string::npos) << merged.out;
  }

  void commit(const std::string& message) { ok({"commit", "-m", message}); }
  void ok(const std::vector<std::string>& args) {
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }

  static bool snapshotted(const RunResult& r) { return r.err.find("snapshot: read working copy") != std::string::npos; }
  static bool from_record(const RunResult& r) {
    return r.err.find("status: check the snapshot record") != std::string::npos && !snapshotted(r);
  }
  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  void forget_record() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
      fs::remove(e.path() / "snapshot-record");
  }

  // Status twice, log, then both again without the record: the second status and the log answer
  // from the record, and everything is as the full snapshot has it.
  void expect_same_as_full() {
    auto first = timed({"status"});
    auto second = timed({"status"});
    auto log = timed({"log"});
    EXPECT_TRUE(from_record(second)) << second.err;
    EXPECT_TRUE(from_record(log)) << log.err;
    forget_record();
    auto full = timed({"status"});
    EXPECT_TRUE(snapshotted(full)) << full.err;
    forget_record();
    auto full_log = timed({"log"});
    EXPECT_TRUE(snapshotted(full_log)) << full_log.err;
    EXPECT_EQ(first.out, full.out);
    EXPECT_EQ(second.out, full.out);
    EXPECT_EQ(first.code, full.code);
    EXPECT_EQ(second.code, full.code);
    // The log's first line is the working copy's: its glyph says conflicted, its text
    // "(clean)" or "(uncommitted changes)".
    EXPECT_EQ(first_line(log.out), first_line(full_log.out));
    EXPECT_EQ(log.code, full_log.code);
  }
};

TEST_F(ConflictRecord, StatusAndLogSayWhatAFullSnapshotSays) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::vector<std::string> shows;  // lines the status must hold
    std::vector<std::string> hides = {};  // and must not
  };
  const std::vector<Case> cases = {
      // Nothing is edited yet, but with conflicts nothing is clean either.
      {"as the merge left it", [] {}, {"a.txt  ! unresolved", "d/c.txt  ! unresolved"}, {"nothing to commit"}},
      {"an edit elsewhere", [&] { put("b.txt", "bee\nbuzz\n"); }, {"modified  b.txt", "a.txt  ! unresolved"}},
      {"markers kept, a line added", [&] { put("a.txt", read("a.txt") + "added\n"); }, {"a.txt  ! markers remain", "modified  b.txt"}},
      {"resolved in the working copy", [&] { put("a.txt", "one\nboth twos\nthree\n"); },
       {"a.txt  * resolved in working copy", "d/c.txt  ! unresolved"}},
      {"a candidate file added", [&] { put("d/c.txt.vek-conflict-9", "kept aside\n"); },
       {"d/c.txt.vek-conflict-9"}},
  };
  // The cases pile up: each changes what the one before left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_same_as_full();
    auto status = vek({"status"});
    EXPECT_EQ(status.code, 2);
    for (const auto& line : c.shows) EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
    for (const auto& line : c.hides) EXPECT_EQ(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
}

// A record that vouches for a conflicted working copy is believed by status and log alone:
// commit and diff snapshot, the commit makes the resolution, and afterwards nothing speaks of
// the conflict any more.
TEST_F(ConflictRecord, CommitAndDiffNeverTakeIt) {
  put("a.txt", "one\nboth twos\nthree\n");
  put("d/c.txt", "sea\nboth salts\nshore\n");
  ASSERT_EQ(vek({"status"}).code, 2);
  auto recorded = timed({"status"});
  ASSERT_TRUE(from_record(recorded)) << recorded.err;
  EXPECT_NE(recorded.out.find("d/c.txt  * resolved in working copy"), std::string::npos) << recorded.out;

  auto diff = timed({"diff"});
  EXPECT_EQ(diff.code, 0) << diff.err;
  EXPECT_TRUE(snapshotted(diff)) << diff.err;
  forget_record();
  EXPECT_EQ(vek({"diff"}).out, diff.out);

  ASSERT_EQ(vek({"status"}).code, 2);
  auto commit = timed({"commit", "-m", "resolve"});
  ASSERT_EQ(commit.code, 0) << commit.err;
  EXPECT_EQ(commit.err.find("commit: recorded snapshot"), std::string::npos) << commit.err;
  EXPECT_TRUE(snapshotted(commit)) << commit.err;
  auto log = vek({"log", "-n", "2"});
  EXPECT_NE(log.out.find("(resolution)"), std::string::npos) << log.out;

  auto after = vek({"status"});
  EXPECT_EQ(after.code, 0) << after.out;
  EXPECT_NE(after.out.find("nothing to commit, working copy clean"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("Conflicts"), std::string::npos) << after.out;
  put("b.txt", "bee\nafter\n");
  auto edited = vek({"status"});
  EXPECT_EQ(edited.code, 0);
  EXPECT_EQ(edited.out.find("Conflicts"), std::string::npos) << edited.out;
  EXPECT_NE(edited.out.find("modified  b.txt"), std::string::npos) << edited.out;
}

// `vek show @` (text and JSON) of a conflicted working copy the record vouches for takes no
// snapshot and shows what it shows after a full one.
TEST_F(ConflictRecord, ShowOfTheWorkingCopyTakesTheRecord) {
  const std::vector<std::function<void()>> edits = {[] {}, [&] { put("b.txt", "bee\nshown\n"); },
                                                    [&] { put("a.txt", "one\nboth twos\nthree\n"); }};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    edits[i]();
    ASSERT_EQ(vek({"status"}).code, 2);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", "@"}, std::vector<std::string>{"show", "--json", "@"}}) {
      auto fast = timed(args);
      ASSERT_EQ(fast.code, 0) << fast.err;
      EXPECT_TRUE(from_record(fast)) << fast.err;
      forget_record();
      auto full = timed(args);
      EXPECT_TRUE(snapshotted(full)) << full.err;
      EXPECT_EQ(fast.out, full.out);
      ASSERT_EQ(vek({"status"}).code, 2);
    }
  }
}

// An edit after the recorded status is found: the record no longer vouches for the files.
TEST_F(ConflictRecord, AnEditAfterTheRecordIsFound) {
  ASSERT_EQ(vek({"status"}).code, 2);
  ASSERT_TRUE(from_record(timed({"status"})));
  put("a.txt", "one\nfixed\nthree\n");
  auto status = timed({"status"});
  EXPECT_TRUE(snapshotted(status)) << status.err;
  EXPECT_NE(status.out.find("a.txt  * resolved in working copy"), std::string::npos) << status.out;
  auto log = timed({"log"});
  EXPECT_TRUE(from_record(log)) << log.err;
  EXPECT_NE(first_line(log.out).find("(uncommitted changes)"), std::string::npos) << log.out;
}

}  // namespace
}  // namespace vek::e2e
