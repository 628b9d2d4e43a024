/*
 * Stores a chain of three changes, a, b and c, loads the state whose head is c, and checks the
 * name that inspect::name_working_copy gives a working copy on it. The fixture's name() helper
 * passes hand-made tags; describe_label then turns the result into the text compared. The last
 * test instead calls the overload that takes the repository, with a tag made by create_tag.
 */
#include <gtest/gtest.h>

#include "core/ops/history/describe_name.hpp"
#include "core/repo/load.hpp"
#include "core/state/state.hpp"
#include "tests/unit/repo_states_fixture.hpp"

namespace vek::testing {
namespace {

class DescribeName : public StatesRepoFixture {
 protected:
  void SetUp() override {
    r_.emplace(init_repo());
    a_ = put_change(*r_, {}, "a");
    b_ = put_change(*r_, {a_}, "b");
    c_ = put_change(*r_, {b_}, "c");
    auto s = repo::load_state(*r_, {c_});
    ASSERT_TRUE(s.has_value());
    base_.emplace(std::move(*s));
  }
  static TagRecord tag(std::string name, std::vector<Hash> heads) { return TagRecord{std::move(name), {}, std::move(heads), {}, {}}; }
  WorkingCopyName name(const std::vector<TagRecord>& tags, bool dirty = false, std::vector<Hash> deps = {}) {
    // An empty list stands for c_ here, so the refusal of a working copy without dependencies has
    // to be tested by calling name_working_copy directly.
    if (deps.empty()) deps = {c_};
    auto n = inspect::name_working_copy(*base_, deps, tags, "main", dirty);
    EXPECT_TRUE(n.has_value()) << n.error().to_string();
    return *n;
  }
  std::string change8() const { return base_->change(c_)->change_id.to_hex().substr(0, 8); }

  std::optional<Repo> r_;
  std::optional<State> base_;
  Hash a_{}, b_{}, c_{};
};

TEST_F(DescribeName, Labels) {
  // Stored after base_ was loaded and depended on by nothing in it, so the base state lacks this
  // change.
  Hash outside = put_change(*r_, {}, "outside");
  struct Case {
    std::vector<TagRecord> tags;
    bool dirty;
    std::string label;
  };
  // The number in a label counts the changes of the base that the tag lacks: a tag on a_ leaves b
  // and c, hence 2, one on b_ leaves c, hence 1, and a tag without heads leaves the three of them.
  const Case cases[] = {
      {{tag("rel-1", {c_})}, false, "rel-1"},
      {{tag("rel-1", {c_})}, true, "rel-1-dirty"},
      {{tag("rel-0", {a_})}, false, "rel-0-2-" + change8()},
      // The nearest wins; among equals the first name.
      {{tag("far", {a_}), tag("near", {b_})}, false, "near-1-" + change8()},
      {{tag("b-tag", {b_}), tag("a-tag", {b_})}, false, "a-tag-1-" + change8()},
      // A tag on a change the base does not hold is never chosen, however near.
      {{tag("foreign", {outside})}, false, "main-" + change8()},
      {{}, true, "main-" + change8() + "-dirty"},
      // An empty tag state is at distance Y, at least 1.
      {{tag("empty", {})}, false, "empty-3-" + change8()},
  };
  for (const Case& c : cases) {
    WorkingCopyName n = name(c.tags, c.dirty);
    EXPECT_EQ(inspect::describe_label(n), c.label);
    EXPECT_EQ(n.hash, c_);
  }
}

TEST_F(DescribeName, NewestHeadAndRefusals) {
  auto none = inspect::name_working_copy(*base_, std::vector<Hash>{}, {}, "main", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "the working copy sits on no change yet");
  // Deps that are ancestors of one another: the label names the newest head.
  WorkingCopyName n = name({}, false, {a_, c_});
  EXPECT_EQ(n.hash, c_);
  EXPECT_EQ(n.distance, 0u);
  EXPECT_FALSE(n.tag.has_value());
  EXPECT_EQ(n.bookmark, "main");
}

}  // namespace
}  // namespace vek::testing

namespace vek::testing {
namespace {

TEST_F(DescribeName, ThroughTheRepositoryTags) {
  ASSERT_TRUE(r_->create_tag("v1", {b_}, ""));
  Change wc = repo::new_working_copy_change(r_->config, {c_}, "");
  auto n = inspect::name_working_copy(*r_, *base_, wc, false);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(inspect::describe_label(*n), "v1-1-" + change8());
}

}  // namespace
}  // namespace vek::testing
