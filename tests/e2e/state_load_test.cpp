// Where commands start the states they load: the workspace's cached state file and checkpoints
// spare replaying every change, and a command that stops using them still prints the same, so
// the phases VEK_TIMINGS reports are what shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFromCache = "timing load: state index";
constexpr std::string_view kFromCheckpoint = "timing load: read checkpoint";
constexpr std::string_view kFromChanges = "timing load: read and add changes";

class StateLoadPaths : public E2eRepoTest {
 protected:
  RunResult timed(const std::vector<std::string>& args) {
    RunOptions opt;
    opt.cwd = wc;
    opt.env = {{"VEK_HOME", home},        {"NO_COLOR", "1"},          {"LANG", "C"},
               {"LC_ALL", std::nullopt}, {"LC_CTYPE", std::nullopt}, {"VEK_TIMINGS", "1"}};
    return run_vek(args, opt);
  }
  void run_ok(const std::vector<std::string>& args) {
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  void forget_cache() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-")) fs::remove(e.path());
  }
};

TEST_F(StateLoadPaths, CacheAndCheckpointSpareReplayingTheChanges) {
  put("a.txt", "one\n");
  run_ok({"commit", "-m", "one"});
  put("a.txt", "one\ntwo\n");
  run_ok({"commit", "-m", "two"});

  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool forget_cache;  // the cache file removed first
    bool checkpoint;    // a checkpoint of the bookmark stored first
    std::string_view start;
  };
  const std::vector<Case> cases{
      // The snapshot's base and a history query of it, both from the file the commit left.
      {"status of an edited file", {"status"}, false, false, kFromCache},
      {"blame of the base", {"blame", "a.txt"}, false, false, kFromCache},
      // Without the file, a checkpoint of the bookmark serves.
      {"blame without the cache", {"blame", "a.txt"}, true, true, kFromCheckpoint},
      {"status without the cache", {"status"}, true, true, kFromCheckpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.checkpoint) run_ok({"checkpoint"});
    if (c.forget_cache) forget_cache();
    put("a.txt", "one\ntwo\nedited " + c.name + "\n");
    auto r = timed(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(c.start), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kFromChanges), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vek::e2e
