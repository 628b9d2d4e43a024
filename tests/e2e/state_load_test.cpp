// Where commands start the states they load: the workspace's cached state file and checkpoints
// spare replaying every change, and a command that stops using them still prints the same, so
// the phases VEK_TIMINGS reports are what shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFromCache = "timing load: state index";
constexpr std::string_view kFromCheckpoint = "timing load: read checkpoint";
constexpr std::string_view kFromChanges = "timing load: read and add changes";
constexpr std::string_view kCacheRead = "timing walk: cached change records";  // the file's records read in place
constexpr std::string_view kCacheInPlace = "vouched for in place";  // cat of the base, the file read in place
constexpr std::string_view kStateDecoded = "timing index: changes";  // the cached state file decoded whole

class StateLoadPaths : public E2eRepoTest {
 protected:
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

// A checkout leaves the cached state file written for its target, as the next snapshot would
// write it: the commands after it load that state as it is.
TEST_F(StateLoadPaths, CheckoutLeavesTheCacheForItsTarget) {
  std::vector<std::string> hashes;
  for (const std::string text : {"one\n", "one\ntwo\n", "one\ntwo\nthree\n"}) {
    put("a.txt", text);
    put("b" + std::to_string(hashes.size()) + ".txt", text);
    auto r = vek({"commit", "-m", text});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto at = r.out.find("Committed ");
    ASSERT_NE(at, std::string::npos) << r.out;
    hashes.push_back(r.out.substr(at + 10, r.out.find(' ', at + 10) - at - 10));
  }
  auto cache_heads = [&] {
    // The current file, not the one it replaced (`state-<id>.previous`).
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-") && !e.path().has_extension()) {
        const std::string bytes = read_file(e.path().string());
        if (bytes.size() < 4) return std::string();
        const std::size_t n = static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8;
        return bytes.substr(0, 4 + 32 * n);
      }
    return std::string();
  };
  for (const std::string& target : {hashes[0], hashes[2], hashes[1]}) {
    SCOPED_TRACE(target);
    run_ok({"checkout", target});
    const std::string after_checkout = cache_heads();
    ASSERT_FALSE(after_checkout.empty());
    // What a snapshot of the checked-out working copy writes for its base.
    forget_cache();
    put("new.txt", "new\n");
    run_ok({"status"});
    EXPECT_EQ(after_checkout, cache_heads());
    fs::remove(fs::path(wc) / "new.txt");
    auto cat = timed({"cat", "a.txt"});
    EXPECT_EQ(cat.code, 0) << cat.err;
    // The state loaded from the file, or the file read in place for the one path.
    EXPECT_TRUE(cat.err.find(kFromCache) != std::string::npos || cat.err.find(kCacheInPlace) != std::string::npos)
        << cat.err;
  }
}

// A carry compares the changed paths with the target's versions in the state the checkout
// then loads, from the cached state file (here main's, taken down to feature, then the
// previous file on the way back) instead of replaying the changes; without the file it gives
// the same files, diff and refusals.
TEST_F(StateLoadPaths, CarryTakesTheTargetFromTheCacheAndEndsAsWithout) {
  put("a.txt", "one\n");
  put("b.txt", "b\n");
  run_ok({"commit", "-m", "base"});
  run_ok({"bookmark", "create", "feature"});
  put("a.txt", "one\ntwo\n");
  run_ok({"commit", "-m", "main"});

  struct Case {
    std::string name;
    std::string path, text;  // the edit to carry
    int code;
  };
  const std::vector<Case> cases{
      {"an edit of a file both states hold alike", "b.txt", "edited\n", 0},
      {"a new file", "new.txt", "new\n", 0},
      {"an edit of a file feature holds otherwise", "a.txt", "one\nmine\n", 1},
  };
  struct Seen {
    int code = 0;
    std::string out, err, a, b, diff, status;
  };
  auto round = [&](const std::string& bookmark, bool forget) {
    if (forget) forget_cache();
    auto r = timed({"bookmark", "switch", bookmark, "--carry"});
    if (!forget) {
      EXPECT_EQ(r.err.find(kFromChanges), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(kFromCheckpoint), std::string::npos) << r.err;
    }
    Seen seen{r.code, r.out, r.err, read("a.txt"), read("b.txt"), vek({"diff"}).out, vek({"status"}).out};
    // The message after the last phase.
    if (auto last = seen.err.rfind("timing "); last != std::string::npos) seen.err = seen.err.substr(last);
    seen.err = seen.err.substr(std::min(seen.err.size(), seen.err.find('\n') + 1));
    seen.status = seen.status.substr(seen.status.find('\n'));  // past the working copy's id
    return seen;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seen> runs;
    for (const bool forget : {false, true}) {
      put(c.path, c.text);
      const Seen there = round("feature", forget);
      EXPECT_EQ(there.code, c.code) << there.err;
      const Seen back = round("main", forget);
      EXPECT_EQ(back.code, 0) << back.err;  // main holds what the working copy's base holds
      runs.push_back(there);
      runs.push_back(back);
      // Start again from a clean main.
      run_ok({"bookmark", "switch", "main", "--discard"});
      if (c.path == "new.txt") fs::remove(fs::path(wc) / c.path);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(runs[i].code, runs[i + 2].code);
      EXPECT_EQ(runs[i].out, runs[i + 2].out);
      EXPECT_EQ(runs[i].err, runs[i + 2].err);
      EXPECT_EQ(runs[i].a, runs[i + 2].a);
      EXPECT_EQ(runs[i].b, runs[i + 2].b);
      EXPECT_EQ(runs[i].diff, runs[i + 2].diff);
      EXPECT_EQ(runs[i].status, runs[i + 2].status);
    }
    if (c.code == 0) {
      EXPECT_EQ(runs[0].b, c.path == "b.txt" ? c.text : "b\n");
      EXPECT_NE(runs[0].diff.find(c.path), std::string::npos) << runs[0].diff;
    }
  }
}


// `log` lists the working copy's history from the cached state file's change records when it
// serves, opening no change object but the working copy's and decoding no state when the working
// copy is as the last snapshot left it, and says exactly what the walk over every change says:
// with a second workspace moving the bookmark past the cache, two bookmarks, and edits in the
// working copy.
TEST_F(StateLoadPaths, LogFromTheCacheListsWhatTheWalkLists) {
  for (int i = 0; i < 4; ++i) {
    put("f" + std::to_string(i % 2) + ".txt", "text " + std::to_string(i) + "\n");
    run_ok({"commit", "-m", "step " + std::to_string(i) + "\n\nwith a body"});
  }
  // The same command with the cache file set aside, then put back.
  auto walked = [&](const std::vector<std::string>& args) {
    const fs::path aside = fs::path(dir.path()) / "cache-aside";
    fs::create_directories(aside);
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-")) fs::rename(e.path(), aside / e.path().filename());
    auto r = timed(args);
    EXPECT_EQ(r.err.find(kCacheRead), std::string::npos) << r.err;
    for (const auto& e : fs::directory_iterator(aside)) fs::rename(e.path(), fs::path(wc) / ".vek" / "index" / e.path().filename());
    return r;
  };
  auto compare = [&](const char* what, bool snapshot_needed = false) {
    SCOPED_TRACE(what);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"log"}, {"log", "-n", "2"}, {"log", "--json"}, {"log", "-v"}, {"log", "-n", "0"},
          {"log", "-n", "1"}, {"log", "-n", "100"}, {"log", "-v", "-n", "3"}, {"log", "--json", "-n", "3"}}) {
      auto cached = timed(args);
      ASSERT_EQ(cached.code, 0) << cached.err;
      EXPECT_NE(cached.err.find(kCacheRead), std::string::npos) << cached.err;
      if (!snapshot_needed) {
        EXPECT_EQ(cached.err.find(kStateDecoded), std::string::npos) << cached.err;
      }
      auto full = walked(args);
      EXPECT_EQ(cached.out, full.out) << args.back();
      EXPECT_EQ(cached.code, full.code);
    }
  };
  compare("a straight history");
  put("f0.txt", "edited\n");
  compare("an edited working copy", /*snapshot_needed=*/true);
  const std::string other = dir.path() + "/other";
  run_ok({"workspace", "add", other});
  {
    std::ofstream(fs::path(other) / "g.txt") << "from the other workspace\n";
    auto r = vek_in(other, {"commit", "-m", "elsewhere"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  compare("the bookmark moved on by another workspace");
  run_ok({"bookmark", "create", "side"});
  put("f1.txt", "side\n");
  run_ok({"commit", "-m", "on main"});
  compare("two bookmarks");
  // Both bookmarks edit the same line: the merge leaves a conflict in the working copy.
  put("f0.txt", "main's line\n");
  run_ok({"commit", "-m", "main's edit"});
  run_ok({"bookmark", "switch", "side", "--discard"});
  put("f0.txt", "side's line\n");
  run_ok({"commit", "-m", "side's edit"});
  run_ok({"bookmark", "switch", "main", "--discard"});
  {
    auto merged = vek({"merge", "side"});
    ASSERT_EQ(merged.code, 0) << merged.err;
    ASSERT_NE(merged.out.find("conflicts"), std::string::npos) << merged.out;
  }
  compare("a merge with a conflict", /*snapshot_needed=*/true);
  put("f0.txt", "resolved\n");
  run_ok({"commit", "-m", "resolve"});
  compare("the conflict resolved");
}

// A past change shown from the cached state file, its files' graphs built once and then read
// from the views that build kept, says what the state rebuilt from the changes says: a rename, a
// deleted file, an added binary file, and lines deleted from and put into a long file.
TEST_F(StateLoadPaths, PastChangeFromKeptViewsShowsWhatTheRebuiltStateShows) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "line " + std::to_string(i) + "\n";
  put("long.txt", long_text);
  put("short.txt", "s1\ns2\ns3\n");
  put("gone.txt", "gone\n");
  commit_in(wc, "one");
  std::string edited = long_text;
  edited.erase(edited.find("line 10\n"), std::string("line 10\nline 11\nline 12\n").size());
  edited.insert(edited.find("line 101\n"), "after 100\n");
  put("long.txt", edited);
  fs::rename(fs::path(wc) / "short.txt", fs::path(wc) / "moved.txt");
  fs::remove(fs::path(wc) / "gone.txt");
  put("bin.dat", std::string("\0\1binary\0", 10));
  const std::string past = commit_in(wc, "two");
  put("long.txt", edited + "end\n");
  commit_in(wc, "three");
  ASSERT_FALSE(past.empty());

  const fs::path views = fs::path(wc) / ".vek" / "index" / "views";
  struct Case {
    std::vector<std::string> args;
    bool builds;  // the first run builds the graphs of the files
  };
  const std::vector<Case> cases{
      {{"diff", "--json", past}, true}, {{"show", "--json", past}, false}, {{"diff", past}, false}};
  std::vector<std::string> shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    fs::remove_all(views);
    auto first = timed(c.args);
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.err.find("timing graphs: build") != std::string::npos, c.builds) << first.err;
    auto again = timed(c.args);
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    // Read from the views the first run kept: no graph is built.
    EXPECT_EQ(again.err.find("timing graphs: build"), std::string::npos) << again.err;
    shown.push_back(first.out);
  }
  EXPECT_NE(shown[0].find("\"renamed\""), std::string::npos) << shown[0];
  forget_cache();
  fs::remove_all(views);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[1]);
    auto rebuilt = timed(cases[i].args);
    ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.out, shown[i]);
  }
}

}  // namespace
}  // namespace vek::e2e
