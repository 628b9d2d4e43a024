// Checking out an older state and coming back: the way back finds the state it left in the
// previous cached state file by that file's head list, without decoding the file the first
// checkout wrote, and leaves exactly what the full way leaves (the previous file gone, the
// state grown from the other file).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class CheckoutBack : public E2eRepoTest {
 protected:
  std::string commit(const std::string& message, const std::string& cwd) { return commit_in(cwd, message); }

  // The files, the manifest without its times, and status after its first line.
  std::string picture(const std::string& root) {
    std::ostringstream out;
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), root).generic_string();
      if (rel == ".vek") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) files[rel] = read_file(it->path().string());
    }
    for (const auto& [p, text] : files) out << p << ":\n" << text;
    out << manifests_without_times(root);
    auto status = vek_in(root, {"status"});
    out << "status " << status.code << " " << status.out.substr(status.out.find('\n') + 1) << status.err;
    return out.str();
  }

  static std::vector<fs::path> previous_files(const std::string& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::path(root) / ".vek" / "index"))
      if (e.path().filename().string().ends_with(".previous")) out.push_back(e.path());
    return out;
  }
};

TEST_F(CheckoutBack, ComesBackFromThePreviousFileAsTheFullWayDoes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
  put("a.txt", "one\n");
  put("dir/b.txt", text);
  const std::string first = commit("first", wc);
  put("dir/b.txt", text + "more\n");
  put("c.txt", "new\n");
  commit("second", wc);
  put("a.txt", "one\ntwo\n");
  commit("third", wc);
  ASSERT_FALSE(HasFailure());
  // The cache then holds the bookmark's state, the state the way back returns to.
  ASSERT_EQ(vek({"checkout"}).code, 0);
  const std::string at_end = picture(wc);

  // The older state: the cache file is read and the changes above it taken away.
  auto down = timed({"checkout", first});
  ASSERT_EQ(down.code, 0) << down.err;
  EXPECT_NE(down.err.find("timing load: cached state file"), std::string::npos) << down.err;
  ASSERT_EQ(previous_files(wc).size(), 1u);
  const std::string twin = dir.path() + "/twin";
  fs::copy(wc, twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The twin has no previous file: its way back grows the older state.
  for (const auto& p : previous_files(twin)) fs::remove(p);

  auto back = timed({"checkout"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(back.err.find("timing load: cached state file"), std::string::npos) << back.err;
  auto full = timed({"checkout"}, twin);
  ASSERT_EQ(full.code, 0) << full.err;
  EXPECT_NE(full.err.find("timing load: cached state file"), std::string::npos) << full.err;

  EXPECT_EQ(back.out, full.out);
  EXPECT_EQ(picture(wc), at_end);
  EXPECT_EQ(picture(twin), at_end);
  // And down again from either: the same older state.
  auto again = vek({"checkout", first}), again_full = vek_in(twin, {"checkout", first});
  ASSERT_EQ(again.code, 0) << again.err;
  ASSERT_EQ(again_full.code, 0) << again_full.err;
  EXPECT_EQ(picture(wc), picture(twin));
}

}  // namespace
}  // namespace vek::e2e
