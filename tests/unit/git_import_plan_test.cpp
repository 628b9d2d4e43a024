// The import's plan of base states: which kept state each commit starts from, taken over or
// copied, and what is kept and let go, on small histories; and on random ones, that the plan is
// one a run can follow (every start it names is kept then, never more than KEEP at once).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/ops/git/import_plan.hpp"

namespace vek {
namespace {

using Parents = std::vector<std::vector<std::size_t>>;

struct Expect {
  std::optional<std::size_t> from;
  bool take = false;
  bool keep = false;
};

TEST(GitImportPlan, StartsFromKeptStatesTakenWherePossible) {
  struct Case {
    std::string name;
    Parents parents;
    std::vector<bool> skipped;
    std::size_t keep;
    std::vector<Expect> steps;
    std::size_t copies, rebuilt;
  };
  const std::vector<Case> cases = {
      {"linear", {{}, {0}, {1}, {2}}, {}, 8,
       {{{}, false, true}, {0, true, true}, {1, true, true}, {2, true, false}}, 0, 0},
      // A branch forked and merged back before the main line moves on: its state is the main
      // line's taken along, and the merge takes the branch's.
      {"branch merged at once", {{}, {0}, {1}, {0, 2}}, {}, 8,
       {{{}, false, true}, {0, true, true}, {1, true, true}, {2, true, false}}, 0, 0},
      // The main line moved on meanwhile: one copy; the merge starts from the side that lacks
      // fewer commits and lets the other go.
      {"main line moved on", {{}, {0}, {0}, {2}, {1, 3}}, {}, 8,
       {{{}, false, true}, {0, false, true}, {0, true, true}, {2, true, true}, {3, true, false}}, 1, 0},
      // Nothing kept: every commit with a parent is rebuilt.
      {"keep none", {{}, {0}, {1}}, {}, 0, {{{}, false, false}, {{}, false, false}, {{}, false, false}}, 0, 2},
      // A parent imported before: rebuilt from the stored changes.
      {"skipped parent", {{}, {0}, {1}}, {true, false, false}, 8,
       {{}, {{}, false, true}, {1, true, false}}, 0, 1},
      // One state kept at most: the state needed again last (1's, by 3) goes, and 3 is rebuilt.
      {"keep one", {{}, {0}, {0}, {1}, {2}}, {}, 1,
       {{{}, false, true}, {0, false, false}, {0, true, true}, {{}, false, false}, {2, true, false}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> skipped = c.skipped.empty() ? std::vector<bool>(c.parents.size()) : c.skipped;
    git::ImportPlan plan = git::plan_bases(c.parents, skipped, c.keep);
    ASSERT_EQ(plan.steps.size(), c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(plan.steps[i].from, c.steps[i].from);
      EXPECT_EQ(plan.steps[i].take, c.steps[i].take);
      EXPECT_EQ(plan.steps[i].keep, c.steps[i].keep);
    }
    EXPECT_EQ(plan.copies, c.copies);
    EXPECT_EQ(plan.rebuilt, c.rebuilt);
  }
}

TEST(GitImportPlan, RandomHistoriesGiveFollowablePlans) {
  std::mt19937 rng(82);
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 50 + rng() % 200;
    Parents parents(n);
    std::vector<bool> skipped(n);
    for (std::size_t i = 1; i < n; ++i) {
      // Mostly the previous commit or a recent one; sometimes a merge; now and then a new root.
      if (rng() % 40 == 0) continue;
      parents[i].push_back(i - 1 - rng() % std::min<std::size_t>(i, rng() % 4 == 0 ? 20 : 2));
      if (rng() % 5 == 0) {
        std::size_t other = rng() % i;
        if (other != parents[i][0]) parents[i].push_back(other);
      }
      skipped[i] = round % 4 == 0 && i < n / 3 && rng() % 2 == 0;
    }
    const std::size_t keep = rng() % 6;
    git::ImportPlan plan = git::plan_bases(parents, skipped, keep);
    std::set<std::size_t> held;
    std::size_t copies = 0, rebuilt = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const git::BaseStep& step = plan.steps[i];
      if (skipped[i]) {
        EXPECT_FALSE(step.from || step.keep || !step.release.empty());
        continue;
      }
      if (step.from) {
        ASSERT_TRUE(held.contains(*step.from)) << "round " << round << " entry " << i;
        ASSERT_LT(*step.from, i);
        if (step.take) held.erase(*step.from);
        else ++copies;
      } else if (!parents[i].empty()) {
        ++rebuilt;
      }
      for (std::size_t r : step.release) ASSERT_EQ(held.erase(r), 1u) << "round " << round << " entry " << i;
      if (step.keep) held.insert(i);
      ASSERT_LE(held.size(), keep);
    }
    EXPECT_EQ(plan.copies, copies);
    EXPECT_EQ(plan.rebuilt, rebuilt);
  }
}

}  // namespace
}  // namespace vek
