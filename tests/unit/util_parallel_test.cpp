/*
 * Counts runs in atomics, read right after each call returns, so work skipped, repeated or still
 * pending fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/util/parallel.hpp"

namespace vek {
namespace {

TEST(UtilParallel, EveryIndexRunsOnceWhateverTheCount) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 1000u}) {
    // Slots 0 and n + 1 lie just outside the range and must stay 0; n = 0 gives an empty range.
    std::vector<std::atomic<int>> seen(n + 2);
    util::parallel_for(std::size_t{1}, n + 1, [&](std::size_t i) { seen[i]++; });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), i >= 1 && i <= n ? 1 : 0) << n << " " << i;
  }
}

TEST(UtilParallel, BothTasksRunAtAnySize) {
  for (std::size_t bytes : {std::size_t{0}, util::kParallelWorthBytes}) {
    std::atomic<int> ran{0};
    // Different addends tell which task was missed: 1 or 2 instead of 3.
    util::parallel_invoke(bytes, [&] { ran += 1; }, [&] { ran += 2; });
    EXPECT_EQ(ran.load(), 3);
  }
}

}  // namespace
}  // namespace vek
