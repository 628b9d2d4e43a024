#pragma once
// Parallel loops on the process's thread pool (core/util/thread_pool.hpp), started only when
// sharing out pays: a loop over one item, or work below a size, runs in the calling thread, so
// a command on a small repository never makes a thread. The calling thread always works too;
// loops may nest. Bodies must not throw (an exception in a body ends the process).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <vector>

#include "core/util/thread_pool.hpp"

namespace vek::util {

// Bytes of work below which two tasks run one after the other.
inline constexpr std::size_t kParallelWorthBytes = 4u << 20;

// Items per sorted piece of parallel_sort at least: a range shorter than two pieces is sorted
// in place by std::sort.
inline constexpr std::size_t kParallelSortPiece = 4096;

namespace detail {

// Chunks of at least `grain` indices, about eight per thread, so that threads whose items
// are cheap draw more of them.
inline std::size_t chunk_for(std::size_t n, std::size_t grain) {
  return std::max(grain, n / ((pool::max_workers() + 1) * 8));
}

template <class Body>
void run_chunks(std::size_t n, std::size_t chunk, const Body& body) {
  pool::run(
      n, chunk, [](void* b, std::size_t begin, std::size_t end) { (*static_cast<const Body*>(b))(begin, end); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace detail

// f(i) for every i in [first, last), in any order and on any thread; run in place for fewer
// than two items.
template <class Index, class F>
void parallel_for(Index first, Index last, const F& f) {
  if (!(first < last)) return;
  if (!(first + 1 < last)) {
    f(first);
    return;
  }
  const auto n = static_cast<std::size_t>(last - first);
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(static_cast<Index>(first + static_cast<Index>(i)));
  };
  detail::run_chunks(n, detail::chunk_for(n, 1), body);
}

// f(begin, end) over sub-ranges of [first, last) that cover it once, each of at least `grain`
// indices but the last; a range no longer than `grain` is one call in place.
template <class F>
void parallel_for_blocks(std::size_t first, std::size_t last, std::size_t grain, const F& f) {
  if (first >= last) return;
  const std::size_t n = last - first;
  if (n <= grain) {
    f(first, last);
    return;
  }
  auto body = [&](std::size_t begin, std::size_t end) { f(first + begin, first + end); };
  detail::run_chunks(n, detail::chunk_for(n, std::max<std::size_t>(grain, 1)), body);
}

// f(i) for every i in [first, last), in any order, on at most `lanes` threads at once (the
// calling thread one of them): for bodies that each hold much memory while they run.
template <class F>
void parallel_for_lanes(std::size_t first, std::size_t last, std::size_t lanes, const F& f) {
  if (first >= last) return;
  lanes = std::clamp<std::size_t>(lanes, 1, last - first);
  std::atomic<std::size_t> next{first};
  parallel_for(std::size_t{0}, lanes, [&](std::size_t) {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < last;) f(i);
  });
}

// Both tasks, side by side: `f` on the calling thread, `g` on a worker (or after `f`, here,
// when no worker took it).
template <class F, class G>
void parallel_invoke(const F& f, const G& g) {
  pool::run(
      1, 1, [](void* c, std::size_t, std::size_t) { (*static_cast<const G*>(c))(); },
      const_cast<void*>(static_cast<const void*>(&g)), [](void* c) { (*static_cast<const F*>(c))(); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

// Both tasks, side by side when `bytes` of work are worth it, else one after the other.
template <class F, class G>
void parallel_invoke(std::size_t bytes, const F& f, const G& g) {
  if (bytes < kParallelWorthBytes) {
    f();
    g();
    return;
  }
  parallel_invoke(f, g);
}

namespace detail {

// How many of the first `d` items of the stable merge of a[0, na) and b[0, nb) come from `a`
// (ties are taken from `a` first): the split that lets a merge run in independent parts.
template <class It, class Less>
std::size_t merge_split(It a, std::size_t na, It b, std::size_t nb, std::size_t d, const Less& less) {
  std::size_t lo = d > nb ? d - nb : 0, hi = std::min(d, na);
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2, j = d - i;
    // a[i] belongs among the first d when it does not come after b[j - 1].
    if (j > 0 && !less(b[static_cast<std::ptrdiff_t>(j - 1)], a[static_cast<std::ptrdiff_t>(i)])) lo = i + 1;
    else hi = i;
  }
  return lo;
}

}  // namespace detail

// Sorts [first, last) by `less` (not stably, like std::sort): pieces are sorted side by side,
// then merged in pairs, round by round, through a buffer of the range's length; each merge is
// cut into parts that run side by side too. The value type must be default-constructible.
template <class It, class Less>
void parallel_sort(It first, It last, Less less) {
  using T = typename std::iterator_traits<It>::value_type;
  static_assert(std::is_default_constructible_v<T>);
  const auto n = static_cast<std::size_t>(last - first);
  // Four tasks a thread at each step, drawn as threads come free: a thread that the system
  // sets aside for a while holds up only a small part.
  const std::size_t tasks = 4 * (pool::max_workers() + 1);
  const std::size_t pieces = std::min(tasks, n / kParallelSortPiece);
  if (pieces < 2) {
    std::sort(first, last, less);
    return;
  }
  std::vector<std::size_t> bounds(pieces + 1);
  for (std::size_t i = 0; i <= pieces; ++i) bounds[i] = n * i / pieces;
  parallel_for(std::size_t{0}, pieces, [&](std::size_t i) {
    std::sort(first + static_cast<std::ptrdiff_t>(bounds[i]), first + static_cast<std::ptrdiff_t>(bounds[i + 1]), less);
  });
  std::vector<T> buffer(n);
  bool in_buffer = false;
  while (bounds.size() > 2) {
    const std::size_t runs = bounds.size() - 1;
    const std::size_t pairs = (runs + 1) / 2;
    const std::size_t parts = std::max<std::size_t>(1, (tasks + pairs - 1) / pairs);  // of each pair's merge
    auto merge = [&](auto from, auto to) {
      parallel_for(std::size_t{0}, pairs * parts, [&](std::size_t task) {
        const std::size_t p = task / parts, part = task % parts;
        const std::size_t a = bounds[2 * p], m = bounds[std::min(2 * p + 1, runs)], e = bounds[std::min(2 * p + 2, runs)];
        const auto A = from + static_cast<std::ptrdiff_t>(a);
        const auto B = from + static_cast<std::ptrdiff_t>(m);
        const std::size_t na = m - a, nb = e - m;
        const std::size_t d0 = (na + nb) * part / parts, d1 = (na + nb) * (part + 1) / parts;
        const std::size_t i0 = detail::merge_split(A, na, B, nb, d0, less);
        const std::size_t i1 = detail::merge_split(A, na, B, nb, d1, less);
        const auto at = [](auto it, std::size_t k) { return std::make_move_iterator(it + static_cast<std::ptrdiff_t>(k)); };
        std::merge(at(A, i0), at(A, i1), at(B, d0 - i0), at(B, d1 - i1), to + static_cast<std::ptrdiff_t>(a + d0), less);
      });
    };
    if (in_buffer) merge(buffer.begin(), first);
    else merge(first, buffer.begin());
    in_buffer = !in_buffer;
    std::vector<std::size_t> merged;
    for (std::size_t k = 0; k < runs; k += 2) merged.push_back(bounds[k]);
    merged.push_back(n);
    bounds = std::move(merged);
  }
  if (in_buffer) {
    parallel_for_blocks(0, n, kParallelSortPiece, [&](std::size_t begin, std::size_t end) {
      std::move(buffer.begin() + static_cast<std::ptrdiff_t>(begin), buffer.begin() + static_cast<std::ptrdiff_t>(end),
                first + static_cast<std::ptrdiff_t>(begin));
    });
  }
}

}  // namespace vek::util
