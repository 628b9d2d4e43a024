// Checking out an older state and coming back: the way back finds the state it left in the
// previous cached state file by that file's head list, without decoding the file the first
// checkout wrote, and leaves exactly what the full way leaves (the previous file gone, the
// state grown from the other file).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
    for (const auto& [p, text] : working_files(root)) out << p << ":\n" << text;
    out << manifests_without_times(root);
    auto status = vek_in(root, {"status"});
    out << "status " << status.code << " " << status.out.substr(status.out.find('\n') + 1) << status.err;
    return out.str();
  }

  // The workspace's cached state file (not the previous one).
  static std::string cached_state(const std::string& root) {
    for (const auto& e : fs::directory_iterator(fs::path(root) / ".vek" / "index"))
      if (e.path().filename().string().starts_with("state-") && !e.path().has_extension())
        return read_file(e.path().string());
    return "(none)";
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


// Changes that move the tree are taken away from the cached state as edits are: checking out a
// state below them, and coming back, leaves what the same checkouts leave with no cached state.
struct TreeMove {
  const char* name;
  std::function<void()> change;  // made after the first commit, then committed
};

TEST_F(CheckoutBack, TakesTreeMovesAwayAsTheFullWayDoes) {
  const std::vector<TreeMove> moves = {
      {"a file renamed", [this] { fs::rename(wc + "/a.txt", wc + "/z.txt"); }},
      {"a directory renamed", [this] { fs::rename(wc + "/dir", wc + "/moved"); }},
      {"a file moved into new directories",
       [this] {
         fs::create_directories(wc + "/new/deeper");
         fs::rename(wc + "/e.txt", wc + "/new/deeper/e.txt");
       }},
      {"a directory deleted", [this] { fs::remove_all(wc + "/dir"); }},
      {"deleted, then added again",
       [this] {
         fs::remove(wc + "/a.txt");
         commit("gone", wc);
         put("a.txt", "another\n");
       }},
      {"moved and edited",
       [this] {
         fs::rename(wc + "/dir/b.txt", wc + "/b2.txt");
         put("b2.txt", "bee\nedited\n");
       }},
      {"a directory moved into another", [this] { fs::rename(wc + "/dir/sub", wc + "/new-home"); }},
      {"a file renamed below a renamed directory",
       [this] {
         fs::rename(wc + "/dir", wc + "/moved");
         fs::rename(wc + "/moved/sub/c.txt", wc + "/moved/sub/c2.txt");
       }},
      {"made executable",
       [this] {
         fs::permissions(wc + "/e.txt", fs::perms::owner_exec, fs::perm_options::add);
       }},
  };
  for (const TreeMove& m : moves) {
    SCOPED_TRACE(m.name);
    fs::remove_all(wc);
    fs::remove_all(dir.path() + "/twin");
    fs::create_directories(wc);
    ASSERT_EQ(vek({"init", "."}).code, 0);
    put("a.txt", "one\n");
    put("dir/b.txt", "bee\n");
    put("dir/sub/c.txt", "see\n");
    put("e.txt", "eee\n");
    const std::string first = commit("first", wc);
    m.change();
    commit("second", wc);
    put("a.txt", "one\ntwo\n");
    commit("third", wc);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(vek({"checkout"}).code, 0);
    const std::string at_end = picture(wc);
    // The twin keeps no cached state: it loads every state from the changes.
    const std::string twin = dir.path() + "/twin";
    fs::copy(wc, twin, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto no_cache = [&] {
      for (const auto& e : fs::directory_iterator(fs::path(twin) / ".vek" / "index"))
        if (e.path().filename().string().starts_with("state-")) fs::remove(e.path());
    };
    no_cache();

    auto down = timed({"checkout", first});
    ASSERT_EQ(down.code, 0) << down.err;
    EXPECT_NE(down.err.find("timing load: take tree ops away"), std::string::npos) << down.err;
    EXPECT_EQ(down.err.find("timing load: read and add changes"), std::string::npos) << down.err;
    auto full = vek_in(twin, {"checkout", first});
    ASSERT_EQ(full.code, 0) << full.err;
    EXPECT_EQ(down.out, full.out);
    EXPECT_EQ(picture(wc), picture(twin));
    // The state taken down is written byte for byte as the one built from the changes.
    EXPECT_EQ(cached_state(wc), cached_state(twin));

    no_cache();
    auto back = vek({"checkout"}), back_full = vek_in(twin, {"checkout"});
    ASSERT_EQ(back.code, 0) << back.err;
    ASSERT_EQ(back_full.code, 0) << back_full.err;
    EXPECT_EQ(back.out, back_full.out);
    EXPECT_EQ(picture(wc), at_end);
    EXPECT_EQ(picture(twin), at_end);
  }
}

}  // namespace
}  // namespace vek::e2e
