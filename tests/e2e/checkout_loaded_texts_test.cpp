// Checking out a state below the last checkpoint: the cached state cannot be taken down to it,
// so the state is loaded from its changes, and the texts the checkout renders come from those
// same changes (read once, by the load). The files written are the texts committed then, byte
// for byte, and the working copy is clean afterwards.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

class CheckoutLoadedTexts : public E2eRepoTest {};

std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += prefix + " " + std::to_string(i) + "\n";
  return out;
}

TEST_F(CheckoutLoadedTexts, WritesTheTextsCommittedThen) {
  struct Case {
    const char* name;
    int first_lines;  // of the first file, committed first: a large one outweighs what a load keeps
  };
  for (const Case& c : {Case{"small changes", 40}, Case{"a first change larger than the load keeps", 400000}}) {
    SCOPED_TRACE(c.name);
    wc = dir.path() + "/" + std::to_string(c.first_lines);
    std::filesystem::create_directories(wc);
    ASSERT_EQ(vek({"init"}).code, 0);

    // Each state's files as committed, by change.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> states;
    std::string big = numbered("first", 0, c.first_lines);
    std::string a = numbered("a", 0, 30);
    put("big.txt", big);
    put("a.txt", a);
    put("dir/b.txt", "b\n");
    states.emplace_back(commit_in(wc, "first"), working_files(wc));
    for (int i = 1; i <= 9; ++i) {
      // Lines inserted, replaced and deleted, so that the graphs take every kind of edit.
      a.clear();
      for (int j = 0; j < 30; ++j) {
        if (j >= 30 - i / 3) continue;
        a += j % 4 == i % 4 ? "a " + std::to_string(j) + " edited " + std::to_string(i) + "\n" : "a " + std::to_string(j) + "\n";
        if (j < i) a += "inserted " + std::to_string(j) + "\n";
      }
      put("a.txt", a);
      if (i % 2 == 0) put("dir/b.txt", read("dir/b.txt") + "b " + std::to_string(i) + "\n");
      if (i == 4) put("dir/c.txt", "added\n");
      if (i == 7) std::filesystem::remove(wc + "/dir/c.txt");
      states.emplace_back(commit_in(wc, "edit " + std::to_string(i)), working_files(wc));
    }
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(vek({"checkpoint"}).code, 0);
    put("a.txt", a + "after the checkpoint\n");
    commit_in(wc, "after");

    for (const std::size_t at : {std::size_t{2}, std::size_t{5}, std::size_t{8}}) {
      SCOPED_TRACE("state " + std::to_string(at));
      // The cached state made anew from the checkpoint: its graphs start from the checkpoint's,
      // which hold the changes below it, so it cannot be taken down to an older state.
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(wc) / ".vek" / "index"))
        if (e.path().filename().string().starts_with("state-")) std::filesystem::remove(e.path());
      ASSERT_EQ(vek({"status"}).code, 0);
      auto down = timed({"checkout", states[at].first});
      ASSERT_EQ(down.code, 0) << down.err;
      EXPECT_NE(down.err.find("timing load: read and add changes"), std::string::npos) << down.err;
      EXPECT_EQ(working_files(wc), states[at].second);
      auto status = vek({"status"});
      EXPECT_EQ(status.code, 0) << status.err;
      EXPECT_NE(status.out.find("nothing to commit"), std::string::npos) << status.out;
      auto back = vek({"checkout"});
      ASSERT_EQ(back.code, 0) << back.err;
    }
  }
}

}  // namespace
}  // namespace vek::e2e
