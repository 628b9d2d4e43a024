// The prompt's status from the operation log, the manifest and the remote "origin".
#include <gtest/gtest.h>

#include "core/ops/prompt/prompt.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

using PromptStatusTest = StatesRepoFixture;

TEST_F(PromptStatusTest, FreshRepositoryAndRemoteCounts) {
  Repo r = init_repo();
  auto s = prompt::remote_bookmark_status(r);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->bookmark, "main");
  auto wc = r.working_copy_change();
  ASSERT_TRUE(wc.has_value());
  EXPECT_EQ(s->change, ids::to_hex(wc->second.change_id.bytes).substr(0, 8));
  EXPECT_EQ(s->heads, 0u);
  EXPECT_FALSE(s->dirty);  // no manifest yet
  EXPECT_FALSE(s->conflicted);
  EXPECT_FALSE(s->ahead.has_value());
  EXPECT_FALSE(s->behind.has_value());
  EXPECT_EQ(prompt::render_format(*s, "%b %c%d%x%A%D"), "main " + s->change);

  // origin's main holds one change more than ours: behind 1, ahead 0.
  Hash a = put_change(r, {}, "a");
  Hash b = put_change(r, {a}, "b");
  auto [op_hash, op] = head(r);
  View v = op.view;
  v.bookmarks["main"] = put_state(r, {a});
  v.remotes["origin"]["main"] = put_state(r, {b});
  ASSERT_TRUE(r.record_op(op_hash, "test", v).has_value());
  s = prompt::remote_bookmark_status(r);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->heads, 1u);
  EXPECT_EQ(s->ahead, std::optional<std::uint64_t>(0));
  EXPECT_EQ(s->behind, std::optional<std::uint64_t>(1));
  EXPECT_EQ(prompt::render_format(*s, "%a|%B|%A%D"), "0|1|-1");
}

}  // namespace
}  // namespace vek::testing
