// A clone killed at its file-system writes in turn (tests/support/crash_at.c): whatever the
// point, the same clone run again either starts over by itself or says exactly what to remove,
// and once that is done it clones whole.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/crash_writes.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class CloneKilled : public E2eRepoTest {
 protected:
  std::string dest = dir.path() + "/dest";

  // `vek clone wc dest`, killed at its `at`-th write (never when 0); the number of writes it
  // made goes to `count_file` when it is not killed.
  RunResult clone_killed(int at, const std::string& count_file = "") {
    RunOptions opt;
    opt.cwd = dir.path();
    opt.program = VEK_DYN_BIN;
    opt.env = {{"VEK_HOME", home},
               {"NO_COLOR", "1"},
               {"LANG", "C"},
               {"LD_PRELOAD", VEK_CRASH_SHIM},
               {"VEK_CRASH_ON", kWrites},
               {"VEK_CRASH_AT", std::to_string(at)},
               {"VEK_CRASH_COUNT_FILE", count_file.empty() ? std::nullopt : std::optional<std::string>(count_file)}};
    return run_vek({"clone", wc, dest}, opt);
  }
};

TEST_F(CloneKilled, TheRetryStartsOverOrSaysWhatToRemove) {
  put("a.txt", "a\n");
  put("sub/b.txt", "b\n");
  put("sub/deeper/c.txt", "c\n");
  run_ok({"commit", "-m", "first"});
  put("a.txt", "a again\n");
  run_ok({"commit", "-m", "second"});

  const std::string count = dir.path() + "/count";
  ASSERT_EQ(clone_killed(0, count).code, 0);
  const int total = std::stoi(read_file(count));
  ASSERT_GT(total, 20);
  stdfs::remove_all(dest);

  const std::string over = "! warning: " + dest + " held a clone that did not finish; starting it over\n";
  const std::string repository =
      "error: destination " + dest + " already holds a repository; remove " + dest + "/.vek to clone there\n";
  const std::string beside =
      "error: destination " + dest + " holds a clone that did not finish, and files beside it; remove " + dest +
      " and clone again\n";
  const std::string whole = "error: destination " + dest + " already exists and is not empty\n";
  // Points among the first writes (the repository being made, then marked), then through the
  // rest: the fetch, the checkout, and what the command writes once the clone is done.
  std::vector<int> points = {1, 3, 6, 10};
  for (int at = 15; at < total; at += std::max(1, total / 8)) points.push_back(at);
  points.push_back(total);
  int started_over = 0;
  for (int at : points) {
    const std::string label = "killed at write " + std::to_string(at) + ": ";
    auto killed = clone_killed(at);
    ASSERT_TRUE(killed.signal == SIGKILL || killed.code == 0) << label << killed.err;
    auto again = vek_in(dir.path(), {"clone", wc, dest});
    if (again.err == whole) {
      // Killed once the clone was done: it stands, and a clone into it is refused as ever.
      EXPECT_EQ(again.code, 1) << label;
    } else {
      if (again.code != 0) {
        // Refused: the message names what to take away, and after that the clone goes through.
        ASSERT_TRUE(again.err == repository || again.err == beside) << label << again.err;
        stdfs::remove_all(again.err == repository ? dest + "/.vek" : dest);
        again = vek_in(dir.path(), {"clone", wc, dest});
      } else {
        EXPECT_TRUE(again.err.empty() || again.err == over) << label << again.err;
        started_over += again.err == over;
      }
      ASSERT_EQ(again.code, 0) << label << again.err;
      EXPECT_EQ(again.out, "* Cloned into " + dest + " (" + wc + ", main with 1 head)\n") << label;
    }
    EXPECT_EQ(read_file(dest + "/a.txt"), "a again\n") << label;
    EXPECT_EQ(read_file(dest + "/sub/deeper/c.txt"), "c\n") << label;
    EXPECT_FALSE(stdfs::exists(dest + "/.vek/clone-unfinished")) << label;
    auto status = vek_in(dest, {"status"});
    EXPECT_EQ(status.code, 0) << label << status.err;
    stdfs::remove_all(dest);
  }
  // Most points fall after the mark, where the retry starts over by itself.
  EXPECT_GT(started_over, 0);
}

}  // namespace
}  // namespace vek::e2e
