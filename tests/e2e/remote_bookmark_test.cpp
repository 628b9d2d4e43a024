// A bookmark that exists only on a remote after a fetch: switching to it or naming it as a change
// says how to take it up, and the way named works.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/sync_fixture.hpp"

namespace vek::e2e {
namespace {

class RemoteBookmark : public SyncFixture {};

TEST_F(RemoteBookmark, TheRefusalSaysHowToTakeItUpAndThatWorks) {
  commit_in(up, "a.txt", "a\n", "base");
  ASSERT_EQ(vek_in(up, {"bookmark", "create", "feat"}).code, 0);
  ASSERT_EQ(vek_in(up, {"bookmark", "switch", "feat"}).code, 0);
  commit_in(up, "a.txt", "a\nfeature\n", "feature");
  ASSERT_EQ(vek_in(up, {"bookmark", "switch", "main"}).code, 0);
  clone_down();
  ASSERT_EQ(vek_in(down, {"fetch"}).code, 0);

  const std::string take_up = "take it up with `vek bookmark create feat --from origin`";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"bookmark", "switch", "feat"}, "error: no bookmark feat; origin/feat exists: " + take_up + ", then switch to it\n"},
      {{"show", "origin/feat"},
       "error: no change matches origin/feat; origin/feat is a bookmark of the remote origin: " + take_up + "\n"},
      {{"checkout", "origin/feat"},
       "error: no change matches origin/feat; origin/feat is a bookmark of the remote origin: " + take_up + "\n"},
      // No remote has it: nothing to take up.
      {{"bookmark", "switch", "nope"}, "error: no bookmark nope\n"},
      {{"show", "origin/nope"}, "error: no change matches origin/nope\n"},
  };
  for (const auto& r : refusals) {
    RunResult got = vek_in(down, r.args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, r.err);
  }

  RunResult created = vek_in(down, {"bookmark", "create", "feat", "--from", "origin"});
  ASSERT_EQ(created.code, 0) << created.err;
  RunResult switched = vek_in(down, {"bookmark", "switch", "feat"});
  ASSERT_EQ(switched.code, 0) << switched.err;
  EXPECT_EQ(read_file(down + "/a.txt"), "a\nfeature\n");
  // The bookmark taken up has the heads the remote's has.
  auto upstream = Repo::open(up, fs::posix());
  ASSERT_TRUE(upstream);
  auto view = upstream->current_view();
  ASSERT_TRUE(view);
  auto feat_heads = upstream->store.get_state(view->bookmarks.at("feat"));
  ASSERT_TRUE(feat_heads);
  std::vector<std::string> expected;
  for (const Hash& h : *feat_heads) expected.push_back(h.to_hex());
  EXPECT_EQ(heads_hex(down), expected);

  const struct {
    std::vector<std::string> args;
    std::string err;
  } bad_takes[] = {
      {{"bookmark", "create", "nope", "--from", "origin"}, "error: origin has no bookmark nope (as of the last fetch)\n"},
      {{"bookmark", "create", "feat2", "--from", "elsewhere"},
       "error: nothing fetched from elsewhere yet; run `vek fetch elsewhere` first\n"},
  };
  for (const auto& r : bad_takes) {
    RunResult got = vek_in(down, r.args);
    EXPECT_EQ(got.code, 1);
    EXPECT_EQ(got.err, r.err);
  }
}

}  // namespace
}  // namespace vek::e2e
