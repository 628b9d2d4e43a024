/*
 * Checks the questions a repository answers by comparing sets of changes: what a move to other
 * changes would leave behind, what one side lacks, and how far a bookmark is from its counterpart
 * on origin. It also covers looking up the working-copy change and the current bookmark's state.
 * Tests build a small graph of changes, and where bookmarks or workspaces matter they edit a copy
 * of the current view and record it as an operation before querying. Only the planning test
 * depends on recording times, so it stores its changes through a helper that sets the clock.
 */
#include <gtest/gtest.h>

#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class RepoBaseState : public StatesRepoFixture {
 protected:
  // A normal change recorded at the given wall-clock time.
  static Hash put_at(Repo& r, std::vector<Hash> deps, const std::string& msg, std::uint64_t wall) {
    // Kind and clock must be replaced before encoding, since the stored bytes and the returned
    // hash come from the encoded change.
    Change c = repo::new_working_copy_change(r.config, std::move(deps), msg);
    c.kind = ChangeKind::Normal;
    c.hlc = Hlc{wall, 0};
    auto h = r.store.put(ObjectKind::Change, c.encode());
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  // Hash order has nothing to do with creation order, so expected sets are sorted before
  // comparing.
  static std::vector<Hash> sorted(std::vector<Hash> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(RepoBaseState, StateForChangesPlansTheMove) {
  Repo r = init_repo();
  // The chain is a, b, c, on_top at times 100 to 400; "later" (500) branches off a, and "earlier"
  // (50) stands alone. Each plan starts from c, which holds a, b and c.
  Hash a = put_at(r, {}, "a", 100), b = put_at(r, {a}, "b", 200), c = put_at(r, {b}, "c", 300);
  Hash later = put_at(r, {a}, "later", 500);
  Hash earlier = put_at(r, {}, "earlier", 50);
  Hash on_top = put_at(r, {c}, "on top", 400);
  struct Case {
    std::vector<Hash> changes;
    std::vector<Hash> earlier;
    std::vector<Hash> upto;
    std::uint64_t lost_count;
  };
  // In the first case the target brings a along, so b and c are lost. Both are older than 500 and
  // count as earlier, and since b lies beneath c, only c joins the target in the heads. The lost
  // count ignores time, which is why it can be 3 while the earlier list is empty.
  const Case cases[] = {
      // Leaves b and c behind, both recorded before the new target.
      {{a, later}, {b, c}, sorted({later, c}), 2},
      // A target older than everything held: nothing is "before" it, yet three are lost.
      {{earlier}, {}, {earlier}, 3},
      // Everything held is included.
      {{on_top}, {}, {on_top}, 0},
      // No new changes: no target, so nothing counts as before it.
      {{}, {}, {}, 3},
  };
  for (const Case& k : cases) {
    auto plan = r.state_for_changes({c}, k.changes);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    EXPECT_EQ(plan->earlier, k.earlier);
    EXPECT_EQ(plan->upto_heads, k.upto);
    EXPECT_EQ(plan->lost_count, k.lost_count);
  }
}

// The result is what the first heads reach and the second do not, so swapping the arguments
// changes the answer: c against a gives b and c, a against c gives nothing.
TEST_F(RepoBaseState, MissingChangesCountsWhatOneSideLacks) {
  Repo r = init_repo();
  Hash a = put_change(r, {}, "a"), b = put_change(r, {a}, "b"), c = put_change(r, {b}, "c");
  Hash side = put_change(r, {a}, "side");
  EXPECT_EQ(sorted(*r.missing_changes(std::vector{c}, std::vector{a})), sorted({b, c}));
  EXPECT_TRUE(r.missing_changes(std::vector{a}, std::vector{c})->empty());
  EXPECT_EQ(*r.missing_changes(std::vector{side}, std::vector{c}), std::vector<Hash>{side});
  EXPECT_EQ(r.missing_changes(std::vector{c}, std::vector<Hash>{})->size(), 3u);
  // A well-formed hash that no stored change has: the walk must fail, not return a short list.
  Hash ghost = Hash::from_hex(std::string(64, 'e')).value();
  EXPECT_FALSE(r.missing_changes(std::vector{ghost}, std::vector<Hash>{}).has_value());
}

// On main, the local c and origin's "theirs" both descend from a, which is shared and counts for
// neither side.
TEST_F(RepoBaseState, BookmarkTrackingAgainstOrigin) {
  Repo r = init_repo();
  Hash a = put_change(r, {}, "a"), b = put_change(r, {a}, "b"), c = put_change(r, {b}, "c");
  Hash theirs = put_change(r, {a}, "theirs");
  // The call is qualified because the binding named head already hides the fixture's function
  // within its own initializer.
  auto [head, op] = StatesRepoFixture::head(r);
  View v = op.view;
  v.bookmarks["main"] = put_state(r, {c});
  v.bookmarks["lone"] = put_state(r, {a});
  v.bookmarks["broken"] = put_state(r, {b});
  v.remotes["origin"]["main"] = put_state(r, {theirs});
  v.remotes["origin"]["broken"] = put_state(r, {Hash::from_hex(std::string(64, 'f')).value()});
  // If this remote were counted, "lone" would be two behind, b and c.
  v.remotes["upstream"]["lone"] = put_state(r, {c});
  ASSERT_TRUE(r.record_op(head, "vek test", v));

  auto t = r.bookmark_tracking();
  ASSERT_TRUE(t.has_value()) << t.error().to_string();
  ASSERT_EQ(t->size(), 3u);
  // Entries come back ordered by name, not in the order the bookmarks were set above.
  const auto& broken = (*t)[0];
  const auto& lone = (*t)[1];
  const auto& main = (*t)[2];
  EXPECT_EQ(broken.name, "broken");
  // Origin's bookmark names a change this repository lacks: behind cannot be counted.
  EXPECT_FALSE(broken.behind.has_value());
  EXPECT_FALSE(broken.ahead.has_value());
  EXPECT_EQ(lone.name, "lone");
  EXPECT_FALSE(lone.behind.has_value());  // only "origin" counts
  EXPECT_FALSE(lone.ahead.has_value());
  EXPECT_FALSE(lone.current);
  EXPECT_EQ(main.name, "main");
  EXPECT_TRUE(main.current);
  EXPECT_EQ(main.heads, std::vector<Hash>{c});
  EXPECT_EQ(main.behind, 1u);  // theirs
  EXPECT_EQ(main.ahead, 2u);   // b and c
}

TEST_F(RepoBaseState, WorkingCopyChangeAndCurrentBookmarkState) {
  Repo r = init_repo();
  auto wc = r.working_copy_change();
  ASSERT_TRUE(wc.has_value()) << wc.error().to_string();
  EXPECT_EQ(wc->second.kind, ChangeKind::WorkingCopy);
  EXPECT_TRUE(wc->second.deps.empty());
  EXPECT_TRUE(r.current_bookmark_state()->empty());
  // A bookmark that does not exist yet reads as an empty state, not as an error.
  r.config.bookmark = "fresh";
  EXPECT_TRUE(r.current_bookmark_state()->empty());

  auto [head, op] = StatesRepoFixture::head(r);
  View v = op.view;
  // The change only takes effect once recorded, because the lookup goes by the current view.
  v.workspaces.clear();
  ASSERT_TRUE(r.record_op(head, "vek workspace forget", v));
  auto gone = r.working_copy_change();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), "this workspace is not in the current view");

  auto bare = repo::init_bare(dir / "bare");
  ASSERT_TRUE(bare.has_value());
  auto none = bare->working_copy_change();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "this is a bare repository: it has no working copy");
}

}  // namespace
}  // namespace vek::testing
