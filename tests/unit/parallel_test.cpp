#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/util/parallel.hpp"
#include "core/util/thread_pool.hpp"

namespace vek {
namespace {

// Sizes around the places where the loops change how they share work out: nothing, one item
// run in place, the smallest shared loop, a chunk per thread and around it, large ranges.
std::vector<std::size_t> loop_sizes() {
  const std::size_t per_thread = (util::pool::max_workers() + 1) * 8;
  return {0, 1, 2, 3, per_thread - 1, per_thread, per_thread + 1, 1000, 100'003};
}

// Counts every visit of [0, n) and checks each index was visited exactly once.
struct Visits {
  explicit Visits(std::size_t n) : seen(n) {}
  void hit(std::size_t i) { seen.at(i).fetch_add(1, std::memory_order_relaxed); }
  std::size_t wrong() const {
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [](const auto& c) { return c.load() != 1; }));
  }
  std::vector<std::atomic<int>> seen;
};

// Blocks until `other` is set by another thread (or gives up after a generous bound, so that
// a pool that never shares work fails the test instead of hanging it).
bool wait_for_other(std::mutex& mu, std::condition_variable& cv, const bool& other) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), [&] { return other; });
}

TEST(ParallelPool, EveryIndexRunsExactlyOnceAtEverySize) {
  for (std::size_t n : loop_sizes()) {
    // An offset start and both index types the code base uses.
    constexpr std::size_t kFrom = 5;
    Visits wide(n), narrow(n);
    util::parallel_for(kFrom, kFrom + n, [&](std::size_t i) { wide.hit(i - kFrom); });
    util::parallel_for(std::uint32_t{kFrom}, static_cast<std::uint32_t>(kFrom + n),
                       [&](std::uint32_t i) { narrow.hit(i - kFrom); });
    EXPECT_EQ(wide.wrong(), 0u) << "size " << n;
    EXPECT_EQ(narrow.wrong(), 0u) << "size " << n;
  }
  // An empty or reversed range runs nothing.
  int runs = 0;
  util::parallel_for(10, 3, [&](int) { ++runs; });
  EXPECT_EQ(runs, 0);
}

TEST(ParallelPool, BlocksCoverTheRangeOnceAndKeepTheGrain) {
  for (std::size_t n : loop_sizes()) {
    for (std::size_t grain : {std::size_t{1}, std::size_t{7}, std::size_t{1024}}) {
      Visits v(n);
      std::mutex mu;
      std::vector<std::pair<std::size_t, std::size_t>> blocks;
      util::parallel_for_blocks(100, 100 + n, grain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) v.hit(i - 100);
        std::lock_guard lock(mu);
        blocks.emplace_back(begin, end);
      });
      EXPECT_EQ(v.wrong(), 0u) << "size " << n << " grain " << grain;
      // Only the block that ends the range may be shorter than the grain.
      for (const auto& [begin, end] : blocks) {
        EXPECT_LT(begin, end);
        if (end != 100 + n) {
          EXPECT_GE(end - begin, grain) << "size " << n << " grain " << grain;
        }
      }
    }
  }
}

TEST(ParallelPool, NestedLoopsRunEveryIndexWithoutDeadlock) {
  constexpr std::size_t kOuter = 64, kMiddle = 16, kInner = 200;
  Visits two(kOuter * kInner), three(kOuter * kMiddle * kInner);
  util::parallel_for(std::size_t{0}, kOuter, [&](std::size_t o) {
    util::parallel_for(std::size_t{0}, kInner, [&](std::size_t i) { two.hit(o * kInner + i); });
    util::parallel_for(std::size_t{0}, kMiddle, [&](std::size_t m) {
      util::parallel_for(std::size_t{0}, kInner, [&](std::size_t i) { three.hit((o * kMiddle + m) * kInner + i); });
    });
  });
  EXPECT_EQ(two.wrong(), 0u);
  EXPECT_EQ(three.wrong(), 0u);

  // Loops inside both tasks of a pair, and pairs inside a loop.
  Visits left(5000), right(5000), pairs(2 * 300);
  util::parallel_invoke([&] { util::parallel_for(std::size_t{0}, std::size_t{5000}, [&](std::size_t i) { left.hit(i); }); },
                        [&] { util::parallel_for(std::size_t{0}, std::size_t{5000}, [&](std::size_t i) { right.hit(i); }); });
  util::parallel_for(std::size_t{0}, std::size_t{300}, [&](std::size_t i) {
    util::parallel_invoke([&] { pairs.hit(2 * i); }, [&] { pairs.hit(2 * i + 1); });
  });
  EXPECT_EQ(left.wrong(), 0u);
  EXPECT_EQ(right.wrong(), 0u);
  EXPECT_EQ(pairs.wrong(), 0u);
}

TEST(ParallelPool, InvokeRunsBothTasksTheFirstOnTheCaller) {
  for (std::size_t bytes : {std::size_t{0}, util::kParallelWorthBytes - 1, util::kParallelWorthBytes}) {
    std::atomic<int> first{0}, second{0};
    std::thread::id first_on;
    util::parallel_invoke(
        bytes,
        [&] {
          first_on = std::this_thread::get_id();
          first += 1;
        },
        [&] { second += 1; });
    EXPECT_EQ(first.load(), 1) << bytes;
    EXPECT_EQ(second.load(), 1) << bytes;
    EXPECT_EQ(first_on, std::this_thread::get_id()) << bytes;
  }
}

TEST(ParallelPool, ABusyTaskDoesNotHoldBackTheOthers) {
  if (util::pool::max_workers() == 0) GTEST_SKIP() << "one hardware thread: nothing runs beside the caller";
  // Each first item waits for another item to run: that only ends when another thread
  // takes work while the first is busy.
  std::mutex mu;
  std::condition_variable cv;
  bool other_ran = false;
  auto mark = [&] {
    std::lock_guard lock(mu);
    other_ran = true;
    cv.notify_all();
  };
  bool waited_ok = true;
  util::parallel_for(std::size_t{0}, std::size_t{2}, [&](std::size_t i) {
    if (i == 0) waited_ok = wait_for_other(mu, cv, other_ran);
    else mark();
  });
  EXPECT_TRUE(waited_ok);

  other_ran = false;
  bool invoke_ok = false;
  util::parallel_invoke([&] { invoke_ok = wait_for_other(mu, cv, other_ran); }, mark);
  EXPECT_TRUE(invoke_ok);
}

// Under RunHere every loop form, nested ones too, runs on the calling thread in index order,
// each index once; an inner scope's end leaves the outer in force, and after the outer one
// loops share the pool again.
TEST(ParallelPool, RunHereKeepsEveryLoopOnTheCallingThreadInOrder) {
  const auto me = std::this_thread::get_id();
  std::vector<std::size_t> order;
  bool elsewhere = false;
  auto note = [&](std::size_t i) {
    if (std::this_thread::get_id() != me) elsewhere = true;
    order.push_back(i);
  };
  std::mutex mu;
  std::condition_variable cv;
  bool other_ran = false;
  {
    util::pool::RunHere here;
    // The first index waits a little for the second to run beside it: under RunHere it cannot
    // (a pool's worker would take it at once).
    bool ran_beside = false;
    util::parallel_for(std::size_t{0}, std::size_t{2}, [&](std::size_t i) {
      std::unique_lock lock(mu);
      if (i == 0) {
        ran_beside = cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return other_ran; });
      } else {
        other_ran = true;
        cv.notify_all();
      }
    });
    EXPECT_FALSE(ran_beside);
    util::parallel_for(std::size_t{0}, std::size_t{100}, note);
    util::parallel_for_blocks(100, 200, 7, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) note(i);
    });
    util::parallel_for_lanes(200, 300, 3, note);
    util::parallel_invoke([&] { note(300); }, [&] { note(301); });
    {
      util::pool::RunHere inner;
      util::parallel_for(std::size_t{0}, std::size_t{3}, [&](std::size_t i) {
        util::parallel_for(std::size_t{0}, std::size_t{4}, [&](std::size_t k) { note(302 + 4 * i + k); });
      });
    }
    util::parallel_for(std::size_t{314}, std::size_t{400}, note);
  }
  EXPECT_FALSE(elsewhere);
  ASSERT_EQ(order.size(), 400u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);

  if (util::pool::max_workers() == 0) return;  // one hardware thread: nothing runs beside the caller
  other_ran = false;
  bool waited_ok = true;
  util::parallel_for(std::size_t{0}, std::size_t{2}, [&](std::size_t i) {
    if (i == 0) {
      waited_ok = wait_for_other(mu, cv, other_ran);
    } else {
      std::lock_guard lock(mu);
      other_ran = true;
      cv.notify_all();
    }
  });
  EXPECT_TRUE(waited_ok);
}

TEST(ParallelPool, NeverStartsMoreWorkersThanTheWorkOrTheMachineAllows) {
  const std::size_t before = util::pool::started_workers();
  util::parallel_for(0, 2, [](int) {});
  // A two-item loop needs one helper at most.
  EXPECT_LE(util::pool::started_workers(), std::max<std::size_t>(before, 1));
  std::atomic<std::size_t> sum{0};
  util::parallel_for(std::size_t{0}, std::size_t{1'000'000}, [&](std::size_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
  EXPECT_EQ(sum.load(), std::size_t{1'000'000} * 999'999 / 2);
  EXPECT_LE(util::pool::started_workers(), util::pool::max_workers());
}

TEST(ParallelPool, LanesRunEveryIndexOnceAndNeverMoreAtOnce) {
  for (std::size_t lanes : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}})
    for (std::size_t n : loop_sizes()) {
      Visits visits(n);
      std::atomic<std::size_t> running{0}, most{0};
      util::parallel_for_lanes(0, n, lanes, [&](std::size_t i) {
        const std::size_t now = running.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        visits.hit(i);
        std::this_thread::yield();  // give other lanes a chance to overlap
        running.fetch_sub(1);
      });
      EXPECT_EQ(visits.wrong(), 0u) << "lanes " << lanes << ", n " << n;
      EXPECT_LE(most.load(), lanes) << "lanes " << lanes << ", n " << n;
    }
  // A range that does not start at zero.
  Visits visits(10);
  util::parallel_for_lanes(5, 15, 2, [&](std::size_t i) { visits.hit(i - 5); });
  EXPECT_EQ(visits.wrong(), 0u);
}

TEST(ParallelPool, SortMatchesStdSort) {
  std::mt19937_64 rng(7);
  const std::size_t piece = util::kParallelSortPiece;
  struct Case {
    const char* name;
    std::size_t n;
    std::uint64_t distinct;  // values drawn from [0, distinct); 0 for ascending, 1 for descending
  };
  const Case cases[] = {
      {"empty", 0, 10},
      {"one", 1, 10},
      {"two", 2, 10},
      {"below two pieces", 2 * piece - 1, 1'000'000},
      {"two pieces", 2 * piece, 1'000'000},
      {"three pieces and a bit", 3 * piece + 17, 1'000'000},
      {"seven pieces: an odd run in two rounds", 7 * piece + 5, 1'000'000},
      {"large, many duplicates", 200'000, 5},
      {"large, distinct", 200'000, ~std::uint64_t{0}},
      {"large, ascending", 150'000, 0},
      {"large, descending", 150'000, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::uint64_t> v(c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      if (c.distinct == 0) v[i] = i;
      else if (c.distinct == 1) v[i] = c.n - i;
      else v[i] = rng() % c.distinct;
    }
    std::vector<std::uint64_t> expected = v;
    std::sort(expected.begin(), expected.end());
    util::parallel_sort(v.begin(), v.end(), std::less<>{});
    EXPECT_EQ(v, expected) << c.name;
  }

  // Pointers ordered by the strings they point to, as the scan sorts its files; with a
  // comparison that is not the natural order.
  std::vector<std::string> paths;
  for (int i = 0; i < 60'000; ++i) paths.push_back("d" + std::to_string(rng() % 600) + "/f" + std::to_string(i));
  std::vector<const std::string*> ptrs, expected;
  for (const auto& p : paths) ptrs.push_back(&p);
  expected = ptrs;
  auto by_text_descending = [](const std::string* a, const std::string* b) { return *b < *a; };
  std::sort(expected.begin(), expected.end(), by_text_descending);
  util::parallel_sort(ptrs.begin(), ptrs.end(), by_text_descending);
  EXPECT_EQ(ptrs, expected);
}

TEST(ParallelPool, ManyPlainThreadsShareThePool) {
  constexpr int kCallers = 12, kRounds = 40;
  constexpr std::size_t kItems = 3000;
  std::vector<std::atomic<std::size_t>> wrong(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        // Sizes vary so that loops of all lengths are open at once; every fourth nests.
        const std::size_t n = 1 + (static_cast<std::size_t>(c * 131 + r * 17) % kItems);
        Visits v(n);
        if (r % 4 == 0) {
          util::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
            util::parallel_for(std::size_t{0}, std::size_t{3}, [&](std::size_t k) {
              if (k == 0) v.hit(i);
            });
          });
        } else {
          util::parallel_for(std::size_t{0}, n, [&](std::size_t i) { v.hit(i); });
        }
        wrong[c] += v.wrong();
        std::vector<int> s(static_cast<std::size_t>(n) * 7);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int>((i * 7919) % 1000);
        std::vector<int> e = s;
        std::sort(e.begin(), e.end());
        util::parallel_sort(s.begin(), s.end(), std::less<>{});
        if (s != e) wrong[c] += 1;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c].load(), 0u) << "caller " << c;
}

}  // namespace
}  // namespace vek
