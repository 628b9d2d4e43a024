// The working copy left behind by a bookmark that moved under it: status says so, whether a
// commit in another workspace on the same bookmark, a push received by a served repository that
// has a working copy, or a rewrite moved it; and `vek checkout` is what it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/e2e/repo_fixture.hpp"
#include "tests/e2e/serve_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// Whole lines, newline included, so a match fixes the wording to its end. The "ahead" line is for
// a main that still holds everything in the base and more; kAway below is for a main that no
// longer holds all of it.
const std::string kAhead = "  ! main is ahead of the working copy's base; run `vek checkout` to update the working copy\n";
const std::string kAway =
    "  ! main has moved away from the working copy's base; run `vek checkout` to update the working copy\n";

class LeftBehind : public E2eRepoTest {
 protected:
  std::string ws2 = dir.path() + "/ws2";
  // Set anew in each case before its move runs; the moves capture `this`, so they read the current
  // repository's id and not the one at the time the table was built.
  std::string first;  // the first commit's id prefix
};

TEST_F(LeftBehind, StatusSaysWhenTheBookmarkMovedFromTheBase) {
  struct Case {
    std::string name;
    std::function<void()> move;  // moves main away from what ws2 holds
    bool edit_in_ws2;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"commit in another workspace", [this] {
         put("b.txt", "b\n");
         commit_in(wc, "second");
       },
       false, kAhead},
      {"commit in another workspace, with edits here", [this] {
         put("b.txt", "b\n");
         commit_in(wc, "second");
       },
       true, kAhead},
      {"bookmark set back to an earlier change", [this] {
         // ws2's base holds both "first" and "more". Main set to "first" alone lacks "more", so it
         // is not ahead of that base but away from it.
         RunResult set = vek({"bookmark", "set", "main", "--only", first});
         ASSERT_EQ(set.code, 0) << set.err;
       },
       false, kAway},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new repository: ws2 from the case before would still stand where
    // `workspace add` puts the next one.
    stdfs::remove_all(wc);
    stdfs::remove_all(ws2);
    stdfs::create_directories(wc);
    ASSERT_EQ(vek({"init"}).code, 0);
    put("a.txt", "a\n");
    first = commit_in(wc, "first");
    put("a.txt", "a\nmore\n");
    commit_in(wc, "more");
    ASSERT_EQ(vek({"workspace", "add", "../ws2"}).code, 0);
    if (c.edit_in_ws2) std::ofstream(ws2 + "/c.txt") << "uncommitted\n";
    RunResult before = vek_in(ws2, {"status"});
    // The words both notices share, so this one search rules out either of them before the move.
    EXPECT_EQ(before.out.find(" the working copy's base"), std::string::npos) << before.out;

    c.move();
    RunResult after = vek_in(ws2, {"status"});
    EXPECT_EQ(after.code, 0) << after.err;
    // The notice must be the second line of the output, directly under the header.
    const std::size_t header_end = after.out.find('\n') + 1;
    EXPECT_EQ(after.out.substr(header_end, c.line.size()), c.line) << after.out;
    // With uncommitted edits only the notice is checked; the update by checkout is left to the
    // clean cases.
    if (c.edit_in_ws2) continue;
    ASSERT_EQ(vek_in(ws2, {"checkout"}).code, 0);
    RunResult updated = vek_in(ws2, {"status"});
    EXPECT_EQ(updated.out.find(" the working copy's base"), std::string::npos) << updated.out;
  }
}

class LeftBehindServed : public ServeTest {};

TEST_F(LeftBehindServed, PushIntoAServedRepositoryWithAWorkingCopy) {
  auto server = serve();
  ASSERT_TRUE(server && server->running()) << (server ? server->err() : "");
  const std::string down = dir.path() + "/down";
  ASSERT_EQ(vek_in(dir.path(), {"clone", base() + "/site", down}).code, 0);
  std::ofstream(down + "/hello.txt") << "hello\npushed\n";
  ASSERT_EQ(vek_in(down, {"commit", "-m", "pushed"}).code, 0);
  RunResult pushed = vek_in(down, {"push"});
  ASSERT_EQ(pushed.code, 0) << pushed.out << pushed.err;

  const std::string site = root + "/site";
  RunResult status = vek_in(site, {"status"});
  EXPECT_EQ(status.code, 0);
  // The leading newline ties the notice to a line start. The clean line after it shows that the
  // old files on disk do not count as edits against the pushed change.
  EXPECT_NE(status.out.find("\n" + kAhead + "  * nothing to commit, working copy clean\n"), std::string::npos)
      << status.out;
  // The push moved main but left the file on disk alone; only the checkout below writes the new
  // content.
  EXPECT_EQ(read_file(site + "/hello.txt"), "hello\n");
  ASSERT_EQ(vek_in(site, {"checkout"}).code, 0);
  EXPECT_EQ(read_file(site + "/hello.txt"), "hello\npushed\n");
  EXPECT_EQ(vek_in(site, {"status"}).out.find(kAhead), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
