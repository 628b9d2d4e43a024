#include "core/util/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vek::util::pool {

namespace {

// How long a thread that ran out of work polls before it sleeps: a loop that follows soon
// after another (a parse in two passes, a search and then a sort) finds the workers awake,
// which spares its caller a wake-up system call per worker; a caller whose helpers are on
// their last short chunks does not sleep for them either.
constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `done` for up to kSpinFor; whether it came true. The clock is read every few pauses:
// a pause takes from a few to a hundred cycles depending on the processor.
template <class Pred>
bool spin_until(const Pred& done) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
  }
}

struct Job {
  Job(std::size_t n_, std::size_t chunk_, ChunkFn fn_, void* ctx_) : n(n_), chunk(chunk_), fn(fn_), ctx(ctx_) {}

  std::atomic<std::size_t> next{0};  // the first index no thread has drawn
  const std::size_t n;
  const std::size_t chunk;
  const ChunkFn fn;
  void* const ctx;

  // Written under the pool's lock; read without it only to poll for zero.
  std::atomic<std::size_t> joined{0};  // workers inside work()
  bool waiting = false;                // the caller sleeps on `done`
  std::size_t to_wake = 0;             // sleeping workers still to be woken for it
  std::condition_variable done;
  Job* prev = nullptr;  // the pool's list of open jobs
  Job* after = nullptr;

  bool open() const { return next.load(std::memory_order_relaxed) < n; }

  void work() {
    for (;;) {
      const std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= n) return;
      fn(ctx, begin, std::min(n, begin + chunk));
    }
  }
};

std::size_t hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pool {
 public:
  Pool() : limit_(hardware_threads() - 1) {}

  std::size_t limit() const { return limit_; }

  std::size_t started() {
    std::lock_guard lock(mu_);
    return threads_;
  }

  // Makes the job visible to workers and gets up to `wanted` of them onto it.
  void post(Job& j, std::size_t wanted) {
    std::size_t wake = 0, start = 0;
    {
      std::lock_guard lock(mu_);
      j.prev = tail_;
      (tail_ ? tail_->after : head_) = &j;
      tail_ = &j;
      posted_.fetch_add(1, std::memory_order_relaxed);
      // Workers already running and awake find the job themselves. Of the sleeping ones,
      // this thread wakes one and each woken worker the next, so that the wake-ups (a system
      // call each) do not delay the start of this thread's own share.
      j.to_wake = std::min(idle_, wanted);
      wake = j.to_wake > 0 ? 1 : 0;
      j.to_wake -= wake;
      const std::size_t want_threads = std::min(limit_, wanted);
      if (threads_ < want_threads) {
        start = want_threads - threads_;
        threads_ = want_threads;
      }
    }
    if (wake) wake_.notify_one();
    // The first new worker starts the next, and so on: this thread gets to its own share at once.
    if (start > 0) spawn(start);
  }

  // Takes the job off the list and waits until no worker is inside it.
  void close(Job& j) {
    std::unique_lock lock(mu_);
    (j.prev ? j.prev->after : head_) = j.after;
    (j.after ? j.after->prev : tail_) = j.prev;
    if (j.joined.load(std::memory_order_relaxed) == 0) return;
    lock.unlock();
    spin_until([&] { return j.joined.load(std::memory_order_acquire) == 0; });
    // Taken even when the count reached zero: the last worker may still be inside its
    // critical section, touching the job.
    lock.lock();
    j.waiting = true;
    j.done.wait(lock, [&] { return j.joined.load(std::memory_order_relaxed) == 0; });
  }

 private:
  struct Start {
    Pool* pool;
    std::size_t count;  // this worker and the ones it is to start after it
  };

  void spawn(std::size_t count) {
    pthread_t t;
    auto* s = new Start{this, count};
    if (pthread_create(&t, nullptr, &Pool::thread_main, s) != 0) {
      // No more threads to be had: the callers do the work themselves.
      delete s;
      std::lock_guard lock(mu_);
      threads_ -= count;
      return;
    }
    pthread_detach(t);
  }

  static void* thread_main(void* arg) {
    Start s = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    if (s.count > 1) s.pool->spawn(s.count - 1);
    s.pool->serve();
    return nullptr;
  }

  Job* first_open() {
    for (Job* j = head_; j; j = j->after)
      if (j->open()) return j;
    return nullptr;
  }

  [[noreturn]] void serve() {
    for (;;) {
      bool wake_next = false;
      Job* j = take(wake_next);
      if (wake_next) wake_.notify_one();
      j->work();
      std::lock_guard lock(mu_);
      if (j->joined.fetch_sub(1, std::memory_order_release) == 1 && j->waiting) j->done.notify_one();
    }
  }

  // Waits for an open job and joins it; `wake_next` tells whether to wake another worker for it.
  Job* take(bool& wake_next) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (Job* j = first_open()) {
        j->joined.fetch_add(1, std::memory_order_relaxed);
        if (j->to_wake > 0 && idle_ > 0) {
          --j->to_wake;
          wake_next = true;
        }
        return j;
      }
      const std::uint64_t seen = posted_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_until([&] { return posted_.load(std::memory_order_relaxed) != seen; });
      lock.lock();
      // Jobs are posted under the lock: an unchanged count here means none came.
      if (posted_.load(std::memory_order_relaxed) != seen) continue;
      ++idle_;
      wake_.wait(lock);
      --idle_;
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  std::condition_variable wake_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  std::atomic<std::uint64_t> posted_{0};  // jobs ever posted, polled by workers out of work
  std::size_t threads_ = 0;               // started or being started
  std::size_t idle_ = 0;                  // asleep on wake_
};

// Made on first use and never destroyed: workers may still be asleep on it at exit.
Pool& instance() {
  static Pool* pool = new Pool;
  return *pool;
}

// Set while a RunHere of this thread lives.
thread_local bool t_run_here = false;

}  // namespace

RunHere::RunHere() noexcept : was_(t_run_here) { t_run_here = true; }

RunHere::~RunHere() { t_run_here = was_; }

void run(std::size_t n, std::size_t chunk, ChunkFn fn, void* ctx, OwnFn own, void* own_ctx) noexcept {
  chunk = std::clamp<std::size_t>(chunk, 1, std::max<std::size_t>(n, 1));
  const std::size_t chunks = n == 0 ? 0 : (n - 1) / chunk + 1;
  // Chunks that others may take while this thread is busy.
  const std::size_t spare = own ? chunks : (chunks == 0 ? 0 : chunks - 1);
  Pool& p = instance();
  const std::size_t wanted = t_run_here ? 0 : std::min(spare, p.limit());
  if (wanted == 0) {
    if (own) own(own_ctx);
    for (std::size_t b = 0; b < n; b += chunk) fn(ctx, b, std::min(n, b + chunk));
    return;
  }
  Job j(n, chunk, fn, ctx);
  p.post(j, wanted);
  if (own) own(own_ctx);
  j.work();
  p.close(j);
}

std::size_t max_workers() noexcept { return instance().limit(); }

std::size_t started_workers() noexcept { return instance().started(); }

}  // namespace vek::util::pool
