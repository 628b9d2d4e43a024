// `vek status` and `vek commit` answered from the snapshot record: the same lines as a full
// snapshot on a table of working-copy changes, and a stale or damaged record never believed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class StatusRecord : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    put("a.txt", "one\ntwo\nthree\n");
    put("b.txt", "bee\n");
    put("d/c.txt", "sea\n");
    put("run.sh", "echo\n");
    auto r = vek({"commit", "-m", "base"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  static bool from_record(const RunResult& r) {
    return r.err.find("status: check the snapshot record") != std::string::npos && !snapshotted(r);
  }
  static bool snapshotted(const RunResult& r) { return r.err.find("snapshot: read working copy") != std::string::npos; }

  // Every workspace's record, in the repository of the first working copy.
  std::vector<fs::path> record_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
      if (fs::exists(e.path() / "snapshot-record")) out.push_back(e.path() / "snapshot-record");
    return out;
  }
  void forget_records() {
    for (const auto& p : record_files()) fs::remove(p);
  }

  // The time the workspace's manifest records for `rel`, as its text spells it; empty if none.
  std::string manifest_time(const std::string& rel) {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) {
      if (!fs::exists(e.path() / "manifest")) continue;
      std::istringstream text(read_file((e.path() / "manifest").string()));
      // size, time, digest, content hash, graph key, executable, path
      for (std::string line; std::getline(text, line);) {
        if (!line.ends_with("\t" + rel)) continue;
        const auto tab = line.find('\t');
        return line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
      }
    }
    return "";
  }
  // `rel`'s modification time in nanoseconds, as the manifest spells it.
  std::string file_time(const std::string& rel) {
    struct ::stat st;
    EXPECT_EQ(::stat((fs::path(wc) / rel).c_str(), &st), 0);
    return std::to_string(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  }

  // Status twice, then once more without the record: all three print the same, and the second
  // answers from the record when `fast` says it must.
  void expect_same(bool fast, const std::string& where = {}) {
    const std::string root = where.empty() ? wc : where;
    auto first = timed({"status"}, root);
    auto second = timed({"status"}, root);
    forget_records();
    auto full = timed({"status"}, root);
    EXPECT_TRUE(snapshotted(full) || full.out.find("nothing to commit") != std::string::npos) << full.err;
    if (fast) {
      EXPECT_TRUE(from_record(second)) << second.err;
    }
    EXPECT_EQ(first.out, full.out);
    EXPECT_EQ(second.out, full.out);
    EXPECT_EQ(first.code, full.code);
    EXPECT_EQ(second.code, full.code);
    EXPECT_EQ(second.err.find("error"), std::string::npos) << second.err;
  }
};

TEST_F(StatusRecord, SameLinesAsAFullSnapshot) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool fast = true;
  };
  const std::vector<Case> cases = {
      {"edit", [&] { put("a.txt", "one\nTWO\nthree\n"); }},
      {"add", [&] { put("new/n.txt", "n\n"); }},
      {"delete", [&] { fs::remove(fs::path(wc) / "b.txt"); }},
      {"rename", [&] { fs::rename(fs::path(wc) / "d/c.txt", fs::path(wc) / "d/moved.txt"); }},
      {"mode", [&] { ::chmod((wc + "/run.sh").c_str(), 0755); }},
      {"edit again", [&] { put("a.txt", "one\nTWO\nthree\nfour\n"); }},
      {"edit undone back to the base",
       [&] {
         put("a.txt", "one\ntwo\nthree\n");
         ::chmod((wc + "/run.sh").c_str(), 0644);
       }},
      {"more of everything",
       [&] {
         put("b.txt", "bee\nbuzz\n");
         put("z.txt", "zed\n");
         fs::remove(fs::path(wc) / "new/n.txt");
       }},
  };
  // The cases pile up: each changes what the one before left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_same(c.fast);
  }
}

TEST_F(StatusRecord, UndoCommitAndAnotherWorkspace) {
  put("a.txt", "one\n");
  expect_same(true);

  // Undo of the snapshot's operation: the working copy's change is the one before again.
  auto undo = vek({"undo"});
  ASSERT_EQ(undo.code, 0) << undo.err;
  expect_same(true);

  // A commit on the record, then status: clean, and new work is found.
  auto commit = timed({"commit", "-m", "on the record"});
  ASSERT_EQ(commit.code, 0) << commit.err;
  EXPECT_NE(commit.err.find("commit: recorded snapshot"), std::string::npos) << commit.err;
  EXPECT_FALSE(snapshotted(commit)) << commit.err;
  auto clean = vek({"status"});
  EXPECT_NE(clean.out.find("nothing to commit, working copy clean"), std::string::npos) << clean.out;
  put("b.txt", "bee\nsecond\n");
  expect_same(true);

  // Another workspace commits to the same bookmark: the heads line follows it.
  auto add = vek({"workspace", "add", "../ws2"});
  ASSERT_EQ(add.code, 0) << add.err;
  const std::string ws2 = dir.path() + "/ws2";
  std::ofstream(ws2 + "/other.txt") << "other\n";
  auto other = vek_in(ws2, {"commit", "-m", "elsewhere"});
  ASSERT_EQ(other.code, 0) << other.err;
  expect_same(true);
  std::ofstream(ws2 + "/other.txt") << "other\nagain\n";
  expect_same(true, ws2);
  expect_same(true);
}

// `vek diff` (text and JSON), `vek show @` and the working-copy line of `vek log` after a
// status: answered from the record (or, clean, from the manifest) without a snapshot, and the
// same as with no record; an edit made after that status is never hidden by it.
TEST_F(StatusRecord, DiffAndLogAnswerFromTheRecord) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"edit", [&] { put("a.txt", "one\nTWO\nthree\n"); }},
      {"add", [&] { put("new/n.txt", "n\n"); }},
      {"delete", [&] { fs::remove(fs::path(wc) / "b.txt"); }},
      {"rename", [&] { fs::rename(fs::path(wc) / "d/c.txt", fs::path(wc) / "d/moved.txt"); }},
      {"mode", [&] { ::chmod((wc + "/run.sh").c_str(), 0755); }},
      {"everything undone back to the base",
       [&] {
         put("a.txt", "one\ntwo\nthree\n");
         put("b.txt", "bee\n");
         fs::rename(fs::path(wc) / "d/moved.txt", fs::path(wc) / "d/c.txt");
         fs::remove_all(fs::path(wc) / "new");
         ::chmod((wc + "/run.sh").c_str(), 0644);
       }},
      {"edit after undoing", [&] { put("b.txt", "bee\nbuzz\n"); }},
  };
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const std::vector<std::vector<std::string>> commands = {{"diff"}, {"diff", "--json"}, {"show", "--json", "@"}, {"log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto status = timed({"status"});
    ASSERT_EQ(status.code, 0) << status.err;
    for (const auto& args : commands) {
      SCOPED_TRACE(args.back());
      auto fast = timed(args);
      EXPECT_FALSE(snapshotted(fast)) << fast.err;
      forget_records();
      auto full = timed(args);
      ASSERT_EQ(full.code, 0) << full.err;
      EXPECT_EQ(fast.code, full.code);
      // The log's first line is the working copy's: "(clean)" or "(uncommitted changes)".
      if (args.front() == "log") EXPECT_EQ(first_line(fast.out), first_line(full.out));
      else EXPECT_EQ(fast.out, full.out);
    }
    // Edited after the status: the record no longer vouches, and the edit shows.
    put("d/c.txt", "sea\n" + c.name + "\n");
    auto later = timed({"diff"});
    EXPECT_TRUE(snapshotted(later)) << later.err;
    EXPECT_NE(later.out.find(c.name), std::string::npos) << later.out;
    forget_records();
    EXPECT_EQ(later.out, timed({"diff"}).out);
    put("d/c.txt", "sea\n");
  }
}

TEST_F(StatusRecord, StaleOrDamagedRecordsAreNotBelieved) {
  put("a.txt", "one\nchanged\n");
  auto first = timed({"status"});
  ASSERT_TRUE(snapshotted(first));
  auto records = record_files();
  ASSERT_EQ(records.size(), 1u);
  const fs::path record = records.front();
  const std::string old_record = read_file(record.string());

  // A record from before the next edit names a working-copy change that is no longer current.
  put("b.txt", "bee\nmore\n");
  auto second = timed({"status"});
  ASSERT_TRUE(snapshotted(second));
  std::ofstream(record, std::ios::binary | std::ios::trunc) << old_record;
  auto stale = timed({"status"});
  EXPECT_FALSE(from_record(stale)) << stale.err;
  EXPECT_EQ(stale.out, second.out);
  EXPECT_NE(stale.out.find("b.txt"), std::string::npos) << stale.out;

  // Damaged: truncated, one byte changed, garbage, a directory in its place.
  const std::string good = read_file(record.string());
  const std::vector<std::function<void()>> damage = {
      [&] { std::ofstream(record, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); },
      [&] {
        std::string bad = good;
        bad[bad.size() / 3] ^= 0x04;
        std::ofstream(record, std::ios::binary | std::ios::trunc) << bad;
      },
      [&] { std::ofstream(record, std::ios::binary | std::ios::trunc) << "not a record\n"; },
      [&] {
        fs::remove(record);
        fs::create_directory(record);
      },
  };
  for (std::size_t i = 0; i < damage.size(); ++i) {
    SCOPED_TRACE(i);
    damage[i]();
    auto r = timed({"status"});
    EXPECT_FALSE(from_record(r)) << r.err;
    EXPECT_EQ(r.out, second.out);
    EXPECT_EQ(r.code, 0) << r.err;
    std::error_code ec;
    fs::remove_all(record, ec);
    timed({"status"});  // writes a good record again
  }
}

// A path the record names as changed is looked at first: found changed again (by size, mode or
// bytes) it sends status to a snapshot without a walk of the tree; touched without a change, or
// gone, it leaves the answer to the walk. Each answer is a full snapshot's.
TEST_F(StatusRecord, RecordedPathsChangedAgainAreLookedAtFirst) {
  const fs::path a = fs::path(wc) / "a.txt";
  const std::string recorded = "one\nTWO\nthree\n";
  // Ten seconds back: a time no write of the test can give, outside the racy window.
  auto back_in_time = [&] { fs::last_write_time(a, fs::file_time_type::clock::now() - std::chrono::seconds(10)); };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool looked_first;  // the recorded path answered
    bool from_record;
  };
  const std::vector<Case> cases = {
      {"longer", [&] { put("a.txt", "one\nTWO\nthree\nfour\n"); }, true, false},
      {"same size, other bytes", [&] { put("a.txt", "one\nTWX\nthree\n"); back_in_time(); }, true, false},
      {"made executable", [&] { fs::permissions(a, fs::perms::owner_exec, fs::perm_options::add); }, true, false},
      {"touched only", [&] { back_in_time(); }, false, true},
      {"removed", [&] { fs::remove(a); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("a.txt", recorded);
    fs::permissions(a, fs::perms::owner_exec, fs::perm_options::remove);
    back_in_time();
    timed({"status"});  // a snapshot, or the record of the case before when only times moved
    ASSERT_TRUE(from_record(timed({"status"})));
    c.change();
    auto now = timed({"status"});
    EXPECT_EQ(now.err.find("a recorded path changed again") != std::string::npos, c.looked_first) << now.err;
    EXPECT_EQ(from_record(now), c.from_record) << now.err;
    EXPECT_EQ(now.err.find("error"), std::string::npos) << now.err;
    forget_records();
    auto full = timed({"status"});
    EXPECT_TRUE(snapshotted(full)) << full.err;
    EXPECT_EQ(now.out, full.out);
    EXPECT_EQ(now.code, full.code);
  }
}

TEST_F(StatusRecord, AnEditWithinTheRacyWindowIsFound) {
  // A time in the future keeps the file racy however slowly the commands run.
  const auto later = fs::last_write_time(fs::path(wc) / "a.txt") + std::chrono::seconds(60);
  put("a.txt", "one\nxxx\nthree\n");
  fs::last_write_time(fs::path(wc) / "a.txt", later);
  auto first = timed({"status"});
  ASSERT_TRUE(snapshotted(first));
  auto second = timed({"status"});
  EXPECT_TRUE(from_record(second)) << second.err;
  EXPECT_EQ(second.out, first.out);

  // Same size, same time, other bytes: back to the base's text.
  put("a.txt", "one\ntwo\nthree\n");
  fs::last_write_time(fs::path(wc) / "a.txt", later);
  auto after = timed({"status"});
  EXPECT_FALSE(from_record(after)) << after.err;
  EXPECT_NE(after.out, first.out);
  forget_records();
  auto full = timed({"status"});
  EXPECT_EQ(after.out, full.out);
}

// Every file touched: the status that finds them equal by their bytes records their new times,
// and those times lie within the racy window of the manifest it writes. Every status after it
// reads them again, so an edit that keeps a file's size and time is still found.
TEST_F(StatusRecord, TouchedFilesStayReadWhileTheirTimesAreRacy) {
  struct Case {
    const char* what;
    std::string text;  // a.txt's bytes after the touching status, its size and time kept
    bool found;
  } cases[] = {{"unchanged", "one\ntwo\nthree\n", false}, {"edited", "one\nTWO\nthree\n", true}};
  const std::vector<std::string> files = {"a.txt", "b.txt", "d/c.txt", "run.sh"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A time ahead of the clock stays within the window however slowly the commands run.
    const auto touched = fs::file_time_type::clock::now() + std::chrono::seconds(60);
    for (const auto& f : files) fs::last_write_time(fs::path(wc) / f, touched);
    auto first = timed({"status"});
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_FALSE(snapshotted(first)) << first.err;
    ASSERT_NE(first.out.find("nothing to commit"), std::string::npos) << first.out;
    // The touching status refreshed the recorded times.
    const std::string recorded = manifest_time("a.txt");
    EXPECT_EQ(recorded, file_time("a.txt"));
    put("a.txt", c.text);
    fs::last_write_time(fs::path(wc) / "a.txt", touched);
    EXPECT_EQ(manifest_time("a.txt"), recorded);
    auto again = timed({"status"});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out != first.out, c.found) << again.out;
    EXPECT_EQ(snapshotted(again), c.found) << again.err;
    forget_records();
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) fs::remove(e.path() / "manifest");
    auto full = timed({"status"});
    EXPECT_EQ(again.out, full.out);
    put("a.txt", "one\ntwo\nthree\n");
    ASSERT_EQ(vek({"status"}).code, 0);
  }
}

// Files a snapshot found within the racy window are read by every status while they stay in
// it; once the clock is past it, a status that proved them moves the manifest's written time
// and its record along, so the next status still answers from the record, reading none.
// No waiting: the files are a minute old, and the manifest (with the record that vouches for
// it) is made to say it was written one second after them, which puts them inside the window
// of its written time while the clock is certainly past it.
TEST_F(StatusRecord, ProvenRacyEntriesLeaveTheWindowWithTheRecord) {
  put("a.txt", "one\nTWO\nthree\n");
  const auto minute_ago = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (const char* f : {"a.txt", "b.txt", "d/c.txt", "run.sh"}) fs::last_write_time(fs::path(wc) / f, minute_ago);
  auto first = timed({"status"});
  ASSERT_TRUE(snapshotted(first)) << first.err;
  const auto records = record_files();
  ASSERT_EQ(records.size(), 1u);
  fs::path manifest;
  for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces"))
    if (fs::exists(e.path() / "manifest")) manifest = e.path() / "manifest";
  auto written = [&] {
    const std::string text = read_file(manifest.string());
    const auto at = text.find("# written=") + 10;
    return text.substr(at, text.find('\n', at) - at);
  };
  auto ns_of = [](const struct ::stat& st) {
    return std::to_string(static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  };
  struct ::stat file_st;
  ASSERT_EQ(::stat((fs::path(wc) / "a.txt").c_str(), &file_st), 0);
  const std::string was = written();
  const std::string racy = std::to_string(std::stoull(ns_of(file_st)) + 1'000'000'000ULL);
  ASSERT_EQ(racy.size(), was.size());

  // The same bytes but the written time, in place: same size and inode.
  std::string text = read_file(manifest.string());
  text.replace(text.find("# written=") + 10, was.size(), racy);
  {
    std::fstream out(manifest, std::ios::in | std::ios::out | std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ASSERT_TRUE(out.good());
  }
  struct ::stat man_st;
  ASSERT_EQ(::stat(manifest.c_str(), &man_st), 0);
  // The record names the manifest by time, size, inode and written time, then sums its body.
  std::string record = read_file(records[0].string());
  const auto line = record.find("\nmanifest ") + 1;
  const auto line_end = record.find('\n', line);
  record.replace(line, line_end - line,
                 "manifest " + ns_of(man_st) + " " + std::to_string(man_st.st_size) + " " +
                     std::to_string(man_st.st_ino) + " " + racy);
  const auto sum = record.rfind("sum ");
  ASSERT_NE(sum, std::string::npos);
  record = record.substr(0, sum);
  record += "sum " + hash::blake3(as_bytes(record)).to_hex() + "\n";
  std::ofstream(records[0], std::ios::binary | std::ios::trunc) << record;

  auto settled = timed({"status"});
  EXPECT_TRUE(from_record(settled)) << settled.err;
  EXPECT_NE(written(), racy);
  auto next = timed({"status"});
  EXPECT_TRUE(from_record(next)) << next.err;
  EXPECT_EQ(settled.out, first.out);
  EXPECT_EQ(next.out, first.out);
}

// Files whose times moved but whose bytes did not (touched, or written back unchanged) are
// known by their recorded digest: no file graph is built for them, the manifest takes their new
// times, and what status says is what a status without any manifest says.
TEST_F(StatusRecord, TouchedFilesAreKnownByTheirBytes) {
  // Each touch sets a time of its own: a file rewritten to the same size and the same time
  // is taken as unchanged by design.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto touch_all = [&] {
    when += std::chrono::seconds(1);
    for (const char* f : {"a.txt", "b.txt", "d/c.txt", "run.sh"}) fs::last_write_time(fs::path(wc) / f, when);
  };
  auto builds_graphs = [](const RunResult& r) { return r.err.find("building file graphs") != std::string::npos; };
  auto full_status = [&] {
    forget_records();
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) fs::remove(e.path() / "manifest");
    return timed({"status"});
  };

  // A new file sends status to a snapshot; the touched files need no graph there.
  touch_all();
  put("n.txt", "new\n");
  auto touched = timed({"status"});
  ASSERT_EQ(touched.code, 0) << touched.err;
  EXPECT_TRUE(snapshotted(touched)) << touched.err;
  EXPECT_FALSE(builds_graphs(touched)) << touched.err;
  EXPECT_NE(touched.out.find("n.txt"), std::string::npos) << touched.out;
  EXPECT_EQ(touched.out.find("a.txt"), std::string::npos) << touched.out;
  auto again = timed({"status"});
  EXPECT_FALSE(snapshotted(again)) << again.err;  // the manifest holds the new times
  EXPECT_EQ(again.out, touched.out);
  EXPECT_EQ(touched.out, full_status().out);

  // Same size, other bytes, among touched files: only that one is read as changed.
  put("a.txt", "one\ntwo\nthreE\n");
  touch_all();
  forget_records();
  auto one = timed({"status"});
  EXPECT_TRUE(builds_graphs(one)) << one.err;
  EXPECT_NE(one.out.find("a.txt"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("b.txt"), std::string::npos) << one.out;
  EXPECT_EQ(one.out, full_status().out);

  // Written back to the base's bytes: clean again.
  put("a.txt", "one\ntwo\nthree\n");
  fs::remove(fs::path(wc) / "n.txt");
  touch_all();
  forget_records();
  auto back = timed({"status"});
  EXPECT_NE(back.out.find("nothing to commit, working copy clean"), std::string::npos) << back.out;
  EXPECT_EQ(back.out, full_status().out);
}


// Files touched without a change are read once: the status that finds their bytes unchanged
// records their new times in the manifest, whether it answered from the manifest alone (a
// clean working copy) or from the snapshot record (an edit in progress), and the next status
// answers the same way with the same lines.
TEST_F(StatusRecord, TouchedUnchangedFilesTakeTheirNewTimes) {
  struct Case {
    const char* what;
    bool edit;
  } cases[] = {{"clean working copy", false}, {"an edit in progress", true}};
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.edit) put("a.txt", "one\nTWO\nthree\n");
    when += std::chrono::seconds(1);
    for (const char* f : {"a.txt", "b.txt", "d/c.txt", "run.sh"}) fs::last_write_time(fs::path(wc) / f, when);
    auto first = timed({"status"});  // settles what the edit left racy
    ASSERT_EQ(first.code, 0) << first.err;
    when += std::chrono::seconds(1);
    for (const char* f : {"b.txt", "d/c.txt"}) fs::last_write_time(fs::path(wc) / f, when);
    EXPECT_NE(manifest_time("b.txt"), file_time("b.txt"));
    auto touched = timed({"status"});
    EXPECT_FALSE(snapshotted(touched)) << touched.err;
    EXPECT_EQ(from_record(touched), c.edit) << touched.err;
    for (const char* f : {"b.txt", "d/c.txt"}) EXPECT_EQ(manifest_time(f), file_time(f)) << f;
    auto again = timed({"status"});
    EXPECT_FALSE(snapshotted(again)) << again.err;
    EXPECT_EQ(from_record(again), c.edit) << again.err;
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(touched.out, first.out);
    if (c.edit) {
      auto r = vek({"commit", "-m", "next"});
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }
}


// A commit of some paths or hunks keeps the manifest: what was left out is snapshotted from it
// at once, and every later status and commit says what they say with no manifest at all.
TEST_F(StatusRecord, PartialCommitsKeepTheManifest) {
  auto manifests = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) n += fs::exists(e.path() / "manifest");
    return n;
  };
  auto without_manifest = [&] {
    forget_records();
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) fs::remove(e.path() / "manifest");
    return timed({"status"});
  };
  struct Step {
    std::function<void()> edit;
    std::vector<std::string> commit;
    std::string left;
  };
  const std::vector<Step> steps = {
      // One of two edited files.
      {[&] { put("a.txt", "one\nTWO\nthree\n"); put("b.txt", "bee\nbuzz\n"); },
       {"commit", "-m", "a", "a.txt"}, "  i 1 path left uncommitted\n"},
      // One hunk of a file, leaving its other hunk and a new file.
      {[&] { put("a.txt", "zero\none\nTWO\nthree\nfour\n"); put("n.txt", "new\n"); },
       {"commit", "-m", "h", "--hunks", "1"}, "  i 3 paths left uncommitted\n"},
      // A rename taken, an edit of the renamed file and a deletion left.
      {[&] {
         fs::rename(fs::path(wc) / "d" / "c.txt", fs::path(wc) / "d" / "e.txt");
         fs::remove(fs::path(wc) / "run.sh");
       },
       {"commit", "-m", "r", "d"}, "  i 4 paths left uncommitted\n"},
  };
  for (const auto& step : steps) {
    step.edit();
    auto committed = vek(step.commit);
    ASSERT_EQ(committed.code, 0) << committed.err;
    EXPECT_EQ(committed.out.substr(committed.out.find('\n') + 1), step.left) << step.commit[3];
    EXPECT_EQ(manifests(), 1u) << step.commit[3];
    auto kept = timed({"status"});
    auto hunks = vek({"hunks"});
    auto full = without_manifest();
    EXPECT_EQ(kept.out, full.out) << step.commit[3];
    EXPECT_EQ(hunks.out, vek({"hunks"}).out) << step.commit[3];
    // No manifest gave no other working-copy change: the files were recorded the same.
    EXPECT_EQ(vek({"op", "log"}).out.find("vek status (snapshot)"), std::string::npos) << step.commit[3];
  }
  auto whole = vek({"commit", "-m", "rest"});
  ASSERT_EQ(whole.code, 0) << whole.err;
  EXPECT_NE(vek({"status"}).out.find("nothing to commit"), std::string::npos);
  EXPECT_EQ(without_manifest().out.find("nothing to commit") != std::string::npos, true);
}


// A whole commit leaves each committed file's graph key in the manifest, so the next status
// reads none of them and builds no graph; and `cat` of the base takes a file's text from the
// working copy only when its bytes are proven to be the base's.
TEST_F(StatusRecord, CommittedFilesAreKnownWithoutReading) {
  auto builds_graphs = [](const RunResult& r) { return r.err.find("graphs:") != std::string::npos; };
  auto full_status = [&] {
    forget_records();
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) fs::remove(e.path() / "manifest");
    return timed({"status"});
  };
  auto an_hour_ago = [&](const char* f) {
    fs::last_write_time(fs::path(wc) / f, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  put("a.txt", "one\nTWO\nthree\n");
  put(".vekattributes", "*.crlf eol=crlf\n");
  put("w.crlf", "x\r\ny\r\n");
  for (const char* f : {"a.txt", ".vekattributes", "w.crlf"}) an_hour_ago(f);
  auto committed = vek({"commit", "-m", "edits"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  // The graph key of a manifest entry: its fifth field.
  auto manifest_key = [&](const std::string& path) {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "workspaces")) {
      std::istringstream lines(read_file((e.path() / "manifest").string()));
      for (std::string line; std::getline(lines, line);) {
        if (!line.ends_with("\t" + path)) continue;
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
        return fields.size() == 7 ? fields[4] : std::string("?");
      }
    }
    return std::string("none");
  };
  EXPECT_EQ(manifest_key("a.txt").size(), 64u);
  EXPECT_EQ(manifest_key("w.crlf"), "-");
  put("b.txt", "bee\nbuzz\n");
  auto status = timed({"status"});
  EXPECT_TRUE(snapshotted(status)) << status.err;
  EXPECT_EQ(status.out, full_status().out);
  put("b.txt", "bee\n");

  struct Case {
    const char* what;
    std::function<void()> change;
    const char* path;
    std::string stored;
    bool from_working_copy;
  };
  const std::vector<Case> cases = {
      {"the committed file", [] {}, "a.txt", "one\nTWO\nthree\n", true},
      // Written with other line endings than it is stored with: never the working copy's bytes.
      {"a file with a line-ending attribute", [] {}, "w.crlf", "x\ny\n", false},
      {"an edited file", [&] { put("a.txt", "edited\n"); }, "a.txt", "one\nTWO\nthree\n", false},
      // Same size and time as recorded, other bytes: the digest tells.
      {"same size and time, other bytes",
       [&] {
         put("a.txt", "one\nTWo\nthree\n");
         an_hour_ago("a.txt");
       },
       "a.txt", "one\nTWO\nthree\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto cat = timed({"cat", c.path});
    ASSERT_EQ(cat.code, 0) << cat.err;
    EXPECT_EQ(cat.out, c.stored);
    EXPECT_EQ(builds_graphs(cat), !c.from_working_copy) << cat.err;
  }
}

// `vek show` of uncommitted work the last snapshot recorded, with its files as that snapshot
// found them, answers from the record without a snapshot of its own and prints what a full
// snapshot would; once a file changes it snapshots again and shows the change.
TEST_F(StatusRecord, ShowTrustsTheRecordUntilAFileChanges) {
  put("a.txt", "one\ntwo\nthree\nfour\n");
  ASSERT_EQ(vek({"status"}).code, 0);
  struct Step {
    const char* edit;  // a.txt's new text, or none
    bool snapshots;
    const char* shows;
  };
  const Step steps[] = {
      {nullptr, false, "+four"},
      {nullptr, false, "+four"},
      {"one\ntwo\nthree\nfive\n", true, "+five"},
      {nullptr, false, "+five"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.shows);
    if (st.edit) put("a.txt", st.edit);
    auto shown = timed({"show", "@"});
    ASSERT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(snapshotted(shown), st.snapshots) << shown.err;
    EXPECT_EQ(from_record(shown), !st.snapshots) << shown.err;
    EXPECT_NE(shown.out.find(st.shows), std::string::npos) << shown.out;
    forget_records();
    auto full = timed({"show", "@"});
    EXPECT_TRUE(snapshotted(full)) << full.err;
    EXPECT_EQ(shown.out, full.out);
  }
}

}  // namespace
}  // namespace vek::e2e

namespace vek::e2e {
namespace {

// The first run of eight hex digits after `marker` in `text`, or "".
std::string hex_after(const std::string& text, const std::string& marker) {
  auto at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return text.substr(at, 8);
}

// `vek show` of a committed change shows it as recorded, leaving the edited files alone (no
// snapshot, no operation); a name of the working-copy change, or one that does not resolve,
// still looks at the files first. What a committed change shows is the same either way.
TEST_F(StatusRecord, ShowSnapshotsOnlyForTheWorkingCopy) {
  put("b.txt", "bee\nbuzz\n");
  auto second = vek({"commit", "-m", "second"});
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string committed = hex_after(second.out, "Committed ");
  const std::string hash = hex_after(second.out, "#");
  ASSERT_EQ(committed.size(), 8u) << second.out;
  ASSERT_EQ(hash.size(), 8u) << second.out;
  auto log = vek({"log"});
  const std::string working = hex_after(log.out, "@ ");
  ASSERT_EQ(working.size(), 8u) << log.out;

  struct Case {
    std::string spec;
    bool snapshots;
    bool ok;
  };
  const Case cases[] = {
      {committed, false, true}, {"#" + hash, false, true}, {"main", false, true},
      {"@", true, true},        {working, true, true},     {"ffffffff", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const std::string edit = "edit " + std::to_string(++n) + "\n";
    put("a.txt", edit);
    const std::size_t ops_before = vek({"op", "log"}).out.size();
    auto shown = timed({"show", c.spec});
    EXPECT_EQ(shown.code == 0, c.ok) << shown.err;
    EXPECT_EQ(snapshotted(shown), c.snapshots) << shown.err;
    const auto ops = vek({"op", "log"}).out;
    const std::string newest = ops.substr(0, ops.find('\n'));
    EXPECT_EQ(newest.find("vek show (snapshot)") != std::string::npos, c.snapshots) << ops;
    EXPECT_EQ(ops.size() != ops_before, c.snapshots) << ops;
    if (!c.ok) continue;
    if (c.snapshots) {
      EXPECT_NE(shown.out.find("+" + edit.substr(0, edit.size() - 1)), std::string::npos) << shown.out;
    } else {
      // After a snapshot of its own, the committed change shows the same.
      ASSERT_EQ(vek({"status"}).code, 0);
      EXPECT_EQ(vek({"show", c.spec}).out, shown.out);
    }
  }
}

}  // namespace
}  // namespace vek::e2e
