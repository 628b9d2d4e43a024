#pragma once
// The process's worker threads, shared by every parallel loop (core/util/parallel.hpp holds
// the typed forms). Nothing starts until the first loop that has work to share: a command
// that never shares work makes no thread. Workers are started as loops need them, never more
// than the hardware threads this process may run on, less one for the calling thread, which
// always works too.
//
// A loop is a job of `n` indices handed out in chunks from one atomic counter, so a thread
// that drew cheap items simply draws more. A loop started inside another (from a worker, or
// from the caller while it works) is a job of its own: idle workers join it, and when none
// is idle its caller runs it alone, so nesting never waits on a thread that waits on it.
//
// Bodies must not throw: an exception that reaches the pool ends the process
// (std::terminate), as the pool's entry points are noexcept.
#include <cstddef>

namespace vek::util::pool {

// One chunk of a loop: the indices [begin, end) of the job, with the caller's closure `ctx`.
using ChunkFn = void (*)(void* ctx, std::size_t begin, std::size_t end);
// A task of the calling thread's own, run before it takes chunks of its job.
using OwnFn = void (*)(void* ctx);

// Runs `fn` over the chunks of [0, n) (`chunk` indices each, the last one shorter) on the
// calling thread and on workers, and returns once every chunk has run. When `own` is given,
// the calling thread runs it first, while workers take the chunks; then it takes what is left.
void run(std::size_t n, std::size_t chunk, ChunkFn fn, void* ctx, OwnFn own = nullptr, void* own_ctx = nullptr) noexcept;

// While one lives, every loop the constructing thread starts (and the loops those start) runs
// on that thread alone, in index order, the task of its own first: for work whose parallel
// form costs more than it gains (each worker touches fresh memory of its own). Scopes nest.
class RunHere {
 public:
  RunHere() noexcept;
  ~RunHere();
  RunHere(const RunHere&) = delete;
  RunHere& operator=(const RunHere&) = delete;

 private:
  bool was_;
};

// How many workers the pool may start: the hardware threads of this process less one.
[[nodiscard]] std::size_t max_workers() noexcept;

// How many workers are running now (for tests: no loop starts more than it can use).
[[nodiscard]] std::size_t started_workers() noexcept;

}  // namespace vek::util::pool
