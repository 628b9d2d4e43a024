#pragma once
// Parallel loops that start the thread pool only when sharing out pays. The pool's first use
// costs a short command more than its whole work (its allocator library loaded, a search for
// another, worker threads made): a loop over one item, or work below a size, runs in the
// calling thread, so a command on a small repository never starts it.
#include <cstddef>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace vek::util {

// Bytes of work below which two tasks run one after the other.
inline constexpr std::size_t kParallelWorthBytes = 4u << 20;

// tbb::parallel_for over [first, last), run in place for fewer than two items.
template <class Index, class F>
void parallel_for(Index first, Index last, const F& f) {
  if (!(first < last)) return;
  if (!(first + 1 < last)) {
    f(first);
    return;
  }
  tbb::parallel_for(first, last, f);
}

// Both tasks, side by side when `bytes` of work are worth it, else one after the other.
template <class F, class G>
void parallel_invoke(std::size_t bytes, const F& f, const G& g) {
  if (bytes < kParallelWorthBytes) {
    f();
    g();
    return;
  }
  tbb::parallel_invoke(f, g);
}

}  // namespace vek::util
