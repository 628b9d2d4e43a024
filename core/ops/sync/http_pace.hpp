#pragma once
// How long a server may keep a request waiting. Each window of the stall time must move at least
// kProgressBytes of the request or its reply, or finish it: a server that says nothing and one
// that drips a byte at a time both end within one window, while a slow real link moves far more.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vek::sync {

inline constexpr std::size_t kProgressBytes = 64 * 1024;

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pace(std::chrono::seconds stall) : stall_(stall) { restart(); }

  // A fresh window, longer by `extra`.
  void restart(Clock::duration extra = {}) {
    deadline_ = Clock::now() + stall_ + extra;
    moved_ = 0;
  }
  // The window a server gets to answer a request whose body was `body_bytes` long: a second
  // more for each MiB it has to take in, so that applying a large push is not cut short.
  void await_answer(std::uint64_t body_bytes) { restart(std::chrono::seconds(body_bytes >> 20)); }
  void moved(std::size_t n) {
    moved_ += n;
    if (moved_ >= kProgressBytes) restart();
  }
  Clock::time_point deadline() const { return deadline_; }
  bool expired() const { return Clock::now() >= deadline_; }
  std::chrono::seconds stall() const { return stall_; }

 private:
  std::chrono::seconds stall_;
  Clock::time_point deadline_;
  std::size_t moved_ = 0;
};

// The failure of a window that passed: what stalled, at whom, e.g. "the reply from
// 127.0.0.1:8890" ("timed out" is in it, which the hint for a slow server looks for).
inline std::string stalled_text(const std::string& what, const Pace& pace, bool nothing_yet) {
  const auto n = pace.stall().count();
  const std::string secs = std::to_string(n) + (n == 1 ? " second" : " seconds");
  if (nothing_yet) return what + " timed out: nothing arrived in " + secs;
  return what + " stalled and timed out: less than 64 KiB moved in " + secs;
}

}  // namespace vek::sync
