// A past change of a large tree shows its paths from the cached state file's stored flattened
// tree when the changes outside the state before it leave those paths alone, and prints the same
// as with no file at all, where the state before it is rebuilt from the changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFromTheView = "timing diff: paths from the stored view";

class ShowPastPaths : public E2eRepoTest {
 protected:
  // The change id the log names for the change with this message.
  std::string id_of(const std::string& message) {
    auto r = vek({"log"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::regex line(R"(\* ([0-9a-f]{8})  (.*))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it)
      if ((*it)[2] == message) return (*it)[1];
    ADD_FAILURE() << "no change " << message << " in\n" << r.out;
    return "";
  }
  fs::path cache_path() {
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-") && !e.path().has_extension()) return e.path();
    return {};
  }
  void forget_caches() {
    std::vector<fs::path> gone;
    for (const auto& e : fs::directory_iterator(fs::path(wc) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-")) gone.push_back(e.path());
    for (const auto& p : gone) fs::remove(p);
  }
};

// Ages are shown relative to the clock: compared without them.
std::string without_ages(const std::string& out) {
  static const std::regex age(R"((just now|an? (minute|hour) ago|\d+ (minutes|hours) ago))");
  return std::regex_replace(out, age, "<age>");
}

TEST_F(ShowPastPaths, PathsFromTheStoredViewShowAsTheRebuiltState) {
  // Enough files that reading the few changes outside costs less than walking the tree's tables.
  for (int i = 0; i < 8000; ++i)
    put("d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  run_ok({"commit", "-m", "first"});
  put("d3/f3.txt", "file 3\nedited\n");
  run_ok({"commit", "-m", "edit in d3"});
  // Beside the edit: a file of its directory removed, and one added.
  fs::remove(fs::path(wc) / "d3" / "f23.txt");
  put("d3/new.txt", "new\n");
  run_ok({"commit", "-m", "remove and add in d3"});
  // Its own directory moved away: the edit's path then lies on the way of a move.
  put("d5/f5.txt", "file 5\nedited\n");
  run_ok({"commit", "-m", "edit in d5"});
  fs::rename(fs::path(wc) / "d5", fs::path(wc) / "moved5");
  run_ok({"commit", "-m", "move d5"});

  // The file the last commit left, written for its heads.
  const fs::path cache = cache_path();
  ASSERT_FALSE(cache.empty());
  std::string kept;
  {
    std::ifstream in(cache, std::ios::binary);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(kept.empty());

  struct Case {
    std::string shown;
    bool from_view;  // the stored view tells its paths
  };
  const std::vector<Case> cases{
      {"edit in d3", true},
      {"edit in d5", false},
      {"remove and add in d3", false},  // tree ops of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string id = id_of(c.shown);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"show", id}, {"diff", id}, {"show", "--json", id}, {"diff", "--json", id}}) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      forget_caches();
      std::ofstream(cache, std::ios::binary) << kept;
      auto cached = timed(args);
      ASSERT_EQ(cached.code, 0) << cached.err;
      EXPECT_EQ(cached.err.find(kFromTheView) != std::string::npos, c.from_view) << cached.err;
      forget_caches();
      auto rebuilt = vek(args);
      ASSERT_EQ(rebuilt.code, 0) << rebuilt.err;
      EXPECT_EQ(without_ages(cached.out), without_ages(rebuilt.out));
    }
  }
}

}  // namespace
}  // namespace vek::e2e
