// The heads of a state under test, the good heads and a prefix of the candidates, told from the
// prefix's own dependencies: those the state loaded whole gives, for every prefix, with the
// records read from the cached state file or from each stored change.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/ops/bisect/bisect.hpp"
#include "core/repo/load.hpp"
#include "tests/unit/history_repo_fixture.hpp"

namespace vek::testing {
namespace {

class BisectHeads : public HistoryRepoTest {};

TEST_F(BisectHeads, EachPrefixGivesTheHeadsOfItsLoadedState) {
  const NodeId a = node_n(1), b = node_n(2);
  const Hash root = put({}, {create_file(a, "a.txt"), create_file(b, "b.txt")},
                        {Edit::insert(a, Vertex::start(), Vertex::end(), lines_of("a\n")),
                         Edit::insert(b, Vertex::start(), Vertex::end(), lines_of("b\n"))},
                        "root");
  const Hash side = put({}, {}, {}, "a second good head");
  auto edit = [&](std::vector<Hash> deps, NodeId n, const char* text) {
    return put(std::move(deps), {}, {Edit::insert(n, Vertex::start(), Vertex::end(), lines_of(text))}, text);
  };
  const Hash c1 = edit({root}, a, "1\n"), c2 = edit({root}, b, "2\n"), c4 = edit({c1}, a, "4\n");
  const Hash c3 = edit({c1, c2}, b, "3\n"), c5 = edit({c3, c4, side}, a, "5\n"), c6 = edit({c5}, b, "6\n");
  const Hash c7 = edit({c2}, b, "7\n");
  bisect::BisectState s;
  s.good = {root, side};
  hash::sort_unique_in_place(s.good);
  s.candidates = {c1, c2, c4, c7, c3, c5, c6};
  s.lo = 0;
  s.hi = s.candidates.size();
  set_heads({c6, c7});
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "records from the cached state file" : "records from the stored changes");
    std::filesystem::remove(repo().state_index_path());
    if (cached) {
      ASSERT_TRUE(repo::load_state(repo(), {c6, c7}, {.cache = repo::CacheUse::Refresh}).has_value());
    }
    for (std::uint64_t t = 0; t <= s.candidates.size(); ++t) {
      std::vector<Hash> list = s.good;
      list.insert(list.end(), s.candidates.begin(), s.candidates.begin() + static_cast<std::ptrdiff_t>(t));
      auto state = repo::load_state(repo(), list, {.history_only = true});
      ASSERT_TRUE(state.has_value());
      EXPECT_EQ(bisect::test_heads(repo(), s, t), state->heads_of(list)) << t;
    }
  }
}

}  // namespace
}  // namespace vek::testing
