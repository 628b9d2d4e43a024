// Checkout and `bookmark switch --carry` killed at each of their file-system writes in turn
// (tests/support/crash_at.c): whatever the point, the next commands neither take the
// half-written files for the user's edits nor lose an edit the user made.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/crash_writes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

const std::string kInterrupted = "was interrupted; run `vek checkout --finish` to complete it\n";

class CrashPoints : public E2eRepoTest {
 protected:
  std::string saved = dir.path() + "/saved";


  // The working copy and VEK_HOME as they are now, to start every attempt from.
  void save() {
    stdfs::create_directories(saved);
    stdfs::create_directories(home);
    stdfs::copy(wc, saved + "/wc", stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    stdfs::copy(home, saved + "/home", stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }
  void restore() {
    stdfs::remove_all(wc);
    stdfs::remove_all(home);
    stdfs::copy(saved + "/wc", wc, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    stdfs::copy(saved + "/home", home, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }

  // The command, killed at its `at`-th write (never when 0); the number of writes it made
  // goes to `count_file` when it is not killed.
  RunResult vek_killed(const std::vector<std::string>& args, int at, const std::string& count_file = "") {
    RunOptions opt;
    opt.cwd = wc;
    opt.program = VEK_DYN_BIN;
    opt.env = {{"VEK_HOME", home},
               {"NO_COLOR", "1"},
               {"LANG", "C"},
               {"LC_ALL", std::nullopt},
               {"LC_CTYPE", std::nullopt},
               {"LD_PRELOAD", VEK_CRASH_SHIM},
               {"VEK_CRASH_ON", kWrites},
               {"VEK_CRASH_AT", std::to_string(at)},
               {"VEK_CRASH_COUNT_FILE", count_file.empty() ? std::nullopt : std::optional<std::string>(count_file)}};
    return run_vek(args, opt);
  }

  // How many writes the command makes, run once from the saved state.
  int count_writes(const std::vector<std::string>& args) {
    restore();
    const std::string file = dir.path() + "/count";
    auto r = vek_killed(args, 0, file);
    EXPECT_EQ(r.code, 0) << r.err;
    const int n = std::stoi(read_file(file));
    EXPECT_GT(n, 10) << "the library counted no writes";
    return n;
  }

  // A lock file appears with its holder's pid already in it: a kill at any point leaves no
  // empty lock, which nobody could tell from a live one for a minute.
  void expect_no_torn_locks() {
    for (const auto& e : stdfs::recursive_directory_iterator(wc + "/.vek")) {
      const std::string name = e.path().filename().string();
      // (writers.lock is held by flock, and empty by design)
      if (e.is_regular_file() && (name == "lock" || name.ends_with(".break"))) {
        EXPECT_GT(e.file_size(), 0u) << "an empty lock file was left: " << e.path();
      }
    }
  }

  // After a kill: a status refused for the interrupted checkout is followed by the finishing
  // command, which must complete it. True when there was one to finish.
  bool finish_if_interrupted(const std::string& label) {
    expect_no_torn_locks();
    auto st = vek({"status"});
    if (st.code == 0) return false;
    EXPECT_TRUE(st.err.starts_with("error: a checkout to ") && st.err.ends_with(kInterrupted)) << label << st.err;
    auto f = vek({"checkout", "--finish"});
    EXPECT_EQ(f.code, 0) << label << f.err;
    return true;
  }
};

// The library itself: it counts the writes of a run, a run killed at the first of them dies
// of SIGKILL with nothing recorded, and one whose point lies far beyond them completes.
// (The exact count may differ between runs: a racy file is read again, a cache written.)
TEST_F(CrashPoints, TheLibraryCountsAndKills) {
  put("a.txt", "a\n");
  save();
  const int n = count_writes({"commit", "-m", "one"});
  restore();
  auto r = vek_killed({"commit", "-m", "one"}, 1);
  EXPECT_EQ(r.signal, SIGKILL);
  expect_no_torn_locks();
  auto log = vek({"log"});
  EXPECT_EQ(log.code, 0) << log.err;
  EXPECT_EQ(log.out.find("one"), std::string::npos) << log.out;
  restore();
  r = vek_killed({"commit", "-m", "one"}, n * 1000);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

// main: a.txt "a", b.txt, m.txt; other (older): a.txt "a", b.txt, no m.txt. The edits on
// main: a.txt "edited", b.txt removed, n.txt added. Switched to other with --carry and killed
// at every write, the edits end on disk under one bookmark or the other, and status says so.
TEST_F(CrashPoints, CarryKilledAtEachWriteKeepsTheEdits) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  put("sub/s.txt", "s\n");
  run_ok({"commit", "-m", "base"});
  run_ok({"bookmark", "create", "other"});
  put("m.txt", "m\n");
  run_ok({"commit", "-m", "main"});
  put("a.txt", "edited\n");
  put("n.txt", "new\n");
  stdfs::remove(wc + "/b.txt");
  save();
  const std::vector<std::string> carry = {"bookmark", "switch", "other", "--carry"};
  const int total = count_writes(carry);
  int finished = 0;
  for (int at = 1; at <= total; ++at) {
    const std::string label = "killed at write " + std::to_string(at) + ": ";
    restore();
    auto r = vek_killed(carry, at);
    // The counted run may have made a few more writes (a racy file read again, a cache
    // written): past the last one the command completes.
    ASSERT_TRUE(r.signal == SIGKILL || r.code == 0) << label << r.err;
    finished += finish_if_interrupted(label);
    auto st = vek({"status"});
    ASSERT_EQ(st.code, 0) << label << st.err;
    EXPECT_EQ(read("a.txt"), "edited\n") << label;
    EXPECT_EQ(read("n.txt"), "new\n") << label;
    EXPECT_FALSE(exists("b.txt")) << label;
    EXPECT_NE(st.out.find("modified  a.txt"), std::string::npos) << label << st.out;
    EXPECT_NE(st.out.find("removed   b.txt"), std::string::npos) << label << st.out;
    EXPECT_NE(st.out.find("added     n.txt"), std::string::npos) << label << st.out;
    EXPECT_EQ(st.out.find("working copy clean"), std::string::npos) << label << st.out;
    EXPECT_EQ(st.out.find("m.txt"), std::string::npos) << label << st.out;
    // Under the old bookmark with its files, or the new one with its own.
    if (st.out.starts_with("On main")) EXPECT_EQ(read("m.txt"), "m\n") << label;
    else if (st.out.starts_with("On other")) EXPECT_FALSE(exists("m.txt")) << label;
    else ADD_FAILURE() << label << st.out;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(finished, 0) << "no kill fell between the first and the last change of a file";
}

// `one`: a.txt, d/b.txt, keep.txt and the ignore rules; `two`: a.txt rewritten, d/b.txt gone,
// c.txt added, the rules extended. An ignored file of the user's, x.log, sits beside them.
// The checkout from two to one, killed at every write; then status and the finishing command
// where one is called for (or, every other time, a checkout back to two with --discard), the
// checkout back and forth, and undo.
TEST_F(CrashPoints, CheckoutKilledAtEachWriteIsFinishedNotTakenForEdits) {
  put(".vekignore", "*.log\n");
  put("a.txt", "one\n");
  put("d/b.txt", "b\n");
  put("keep.txt", "keep\n");
  run_ok({"commit", "-m", "one"});
  run_ok({"bookmark", "create", "old"});
  put(".vekignore", "*.log\n*.tmp\n");
  put("a.txt", "one\ntwo\n");
  stdfs::remove_all(wc + "/d");
  put("c.txt", "c\n");
  run_ok({"commit", "-m", "two"});
  put("x.log", "mine\n");
  save();
  auto expect_one = [&](const std::string& label) {
    EXPECT_EQ(read("a.txt"), "one\n") << label;
    EXPECT_EQ(read("d/b.txt"), "b\n") << label;
    EXPECT_EQ(read(".vekignore"), "*.log\n") << label;
    EXPECT_FALSE(exists("c.txt")) << label;
  };
  auto expect_two = [&](const std::string& label) {
    EXPECT_EQ(read("a.txt"), "one\ntwo\n") << label;
    EXPECT_FALSE(exists("d/b.txt")) << label;
    EXPECT_EQ(read(".vekignore"), "*.log\n*.tmp\n") << label;
    EXPECT_EQ(read("c.txt"), "c\n") << label;
  };
  const std::vector<std::string> to_one = {"checkout", "old"};
  const int total = count_writes(to_one);
  int finished = 0;
  for (int at = 1; at <= total; ++at) {
    const std::string label = "killed at write " + std::to_string(at) + ": ";
    restore();
    auto r = vek_killed(to_one, at);
    // The counted run may have made a few more writes (a racy file read again, a cache
    // written): past the last one the command completes.
    ASSERT_TRUE(r.signal == SIGKILL || r.code == 0) << label << r.err;
    if (at % 2 == 0) {
      // Finished where it was interrupted; not interrupted, it is wholly before the first
      // file changed or wholly done.
      finished += finish_if_interrupted(label);
      auto st = vek({"status"});
      ASSERT_EQ(st.code, 0) << label << st.err;
      EXPECT_NE(st.out.find("working copy clean"), std::string::npos) << label << st.out;
      if (read("a.txt") == "one\n") expect_one(label);
      else expect_two(label);
    } else {
      // Or dropped for the other state: a checkout with --discard may start over it.
      expect_no_torn_locks();
      run_ok({"checkout", "main", "--discard"});
      expect_two(label);
      auto st = vek({"status"});
      ASSERT_EQ(st.code, 0) << label << st.err;
      EXPECT_NE(st.out.find("working copy clean"), std::string::npos) << label << st.out;
    }
    EXPECT_EQ(read("x.log"), "mine\n") << label;
    // Nothing is refused for edits: the checkout goes back and forth.
    run_ok({"checkout", "main"});
    expect_two(label);
    run_ok({"checkout", "old"});
    expect_one(label);
    run_ok({"undo"});
    EXPECT_EQ(read("x.log"), "mine\n") << label;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(finished, 0) << "no kill fell between the first and the last change of a file";
}

}  // namespace
}  // namespace vek::e2e
