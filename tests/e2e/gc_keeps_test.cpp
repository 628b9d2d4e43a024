// vek gc --now on a table of histories made with the built `vek`: afterwards fsck finds nothing
// missing, and the commands that read what gc had to keep (the log, every workspace's status,
// undo within the kept window, a shallow clone's history) still work.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class GcKeeps : public ::testing::Test {
 public:
  TempDir dir;
  std::string base = stdfs::canonical(dir.path()).string();
  std::string home = base + "/home";

  RunResult vek(const std::string& cwd, const std::vector<std::string>& args) const {
    RunOptions opt;
    opt.cwd = cwd;
    opt.env = {{"VEK_HOME", home}, {"NO_COLOR", "1"}};
    return run_vek(args, opt);
  }
  void ok(const std::string& cwd, const std::vector<std::string>& args) const {
    RunResult r = vek(cwd, args);
    ASSERT_EQ(r.code, 0) << args[0] << " in " << cwd << ": " << r.err;
  }
  static void put(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A repository at `path` with `commits` commits, each editing one file and adding another.
  void history(const std::string& path, int commits) const {
    stdfs::create_directories(path);
    ok(path, {"init"});
    std::string lines;
    for (int i = 1; i <= commits; ++i) {
      lines += "line " + std::to_string(i) + "\n";
      put(path + "/main.txt", lines);
      put(path + "/dir/f" + std::to_string(i) + ".txt", std::string(200 * static_cast<std::size_t>(i), 'x') + "\n");
      if (i == 3) stdfs::remove(path + "/dir/f1.txt");
      ok(path, {"commit", "-m", "commit " + std::to_string(i)});
    }
  }
};

TEST_F(GcKeeps, FsckIsCleanAndHistoryReadsAfterGcNow) {
  struct Case {
    std::string name;
    // Builds the history under the case's directory; returns the directories whose status
    // and log must still read after gc (the first is where gc and fsck run).
    std::function<std::vector<std::string>(const GcKeeps&, const std::string&)> make;
    // Run after gc and fsck, in the first directory; they must succeed.
    std::vector<std::vector<std::string>> after;
  };
  const std::vector<Case> cases = {
      {"one line of history",
       [](const GcKeeps& t, const std::string& at) {
         t.history(at + "/repo", 5);
         return std::vector<std::string>{at + "/repo"};
       },
       {}},
      {"a second workspace with work of its own",
       [](const GcKeeps& t, const std::string& at) {
         t.history(at + "/repo", 3);
         t.ok(at + "/repo", {"workspace", "add", "../ws2"});
         put(at + "/ws2/main.txt", "changed in the second workspace\n");
         t.ok(at + "/ws2", {"commit", "-m", "from ws2"});
         put(at + "/ws2/main.txt", "left uncommitted\n");
         t.ok(at + "/ws2", {"status"});
         return std::vector<std::string>{at + "/repo", at + "/ws2"};
       },
       {}},
      {"undo within the kept window",
       [](const GcKeeps& t, const std::string& at) {
         t.history(at + "/repo", 4);
         t.ok(at + "/repo", {"undo"});
         return std::vector<std::string>{at + "/repo"};
       },
       {{"undo"}, {"fsck"}}},
      {"a checkpoint written between commits",
       [](const GcKeeps& t, const std::string& at) {
         t.history(at + "/repo", 3);
         t.ok(at + "/repo", {"checkpoint"});
         put(at + "/repo/main.txt", "after the checkpoint\n");
         t.ok(at + "/repo", {"commit", "-m", "after"});
         return std::vector<std::string>{at + "/repo"};
       },
       {{"checkpoint"}, {"fsck"}}},
      {"a shallow clone",
       [](const GcKeeps& t, const std::string& at) {
         t.history(at + "/origin", 5);
         t.ok(at, {"clone", "--depth", "1", at + "/origin", at + "/clone"});
         put(at + "/clone/new.txt", "added in the clone\n");
         t.ok(at + "/clone", {"commit", "-m", "in the clone"});
         return std::vector<std::string>{at + "/clone"};
       },
       {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string at = base + "/case" + std::to_string(i);
    stdfs::create_directories(at);
    const std::vector<std::string> dirs = c.make(*this, at);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(dirs.empty());
    // Clean before, so that whatever fsck finds after is gc's doing.
    RunResult before = vek(dirs[0], {"fsck"});
    ASSERT_NE(before.out.find("No problems found."), std::string::npos) << before.out << before.err;
    std::vector<std::string> logs;
    for (const std::string& d : dirs) logs.push_back(vek(d, {"log"}).out);

    RunResult gc = vek(dirs[0], {"gc", "--now"});
    ASSERT_EQ(gc.code, 0) << gc.err;
    RunResult fsck = vek(dirs[0], {"fsck"});
    EXPECT_EQ(fsck.code, 0) << fsck.out << fsck.err;
    EXPECT_NE(fsck.out.find("No problems found."), std::string::npos) << fsck.out << fsck.err;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      RunResult log = vek(dirs[k], {"log"});
      EXPECT_EQ(log.code, 0) << log.err;
      EXPECT_EQ(log.out, logs[k]) << dirs[k];
      RunResult status = vek(dirs[k], {"status"});
      EXPECT_EQ(status.code, 0) << dirs[k] << ": " << status.err;
    }
    for (const auto& args : c.after) {
      RunResult r = vek(dirs[0], args);
      EXPECT_EQ(r.code, 0) << args[0] << ": " << r.out << r.err;
      if (args[0] == "fsck") {
        EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;
      }
    }
  }
}

}  // namespace
}  // namespace vek::e2e
