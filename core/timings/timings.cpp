/*
 * Measures how long work takes and prints the times on standard error, and does nothing while the
 * switch is off. A Phase prints its own line when it finishes, whereas add and record_since build
 * up sums per label in a shared list that print_totals empties. Both routes split durations in
 * add_to and lay out their text in format_line.
 */
#include "core/timings/timings.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/error/unreachable.hpp"

namespace vek::timings {
namespace {

std::mutex totals_mu;
// Built on first use. Callers hold totals_mu for as long as they use the reference.
std::vector<Total>& totals() {
  static std::vector<Total> t;
  return t;
}

void print_line(std::string_view label, std::uint64_t seconds, std::uint32_t nanos) {
  std::string line = format_line(label, seconds, nanos);
  // One stdio call holds the stream's lock for the whole line, so lines never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void print_elapsed(std::string_view label, Duration d) {
  Total t{label};
  add_to(t, d);
  print_line(label, t.seconds, t.nanos);
}

}  // namespace

bool switch_from(const char* value) {
  if (value == nullptr || value[0] == '\0') return false;
  return std::strcmp(value, "0") != 0;
}

bool enabled() {
  static const bool on = switch_from(std::getenv("VEK_TIMINGS"));
  return on;
}

Phase::Phase(std::string_view label) : label_(label) {
  if (enabled()) start_ = Clock::now();
}

Phase::~Phase() { finish(); }

void Phase::finish() {
  if (!start_) return;
  Duration d = Clock::now() - *start_;
  // Cleared before printing, so the destructor that runs after an explicit finish finds nothing to
  // report.
  start_.reset();
  print_elapsed(label_, d);
}

std::optional<Instant> now_if_enabled() {
  if (!enabled()) return std::nullopt;
  return Clock::now();
}

void add_to(Total& t, Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) ns = 0;  // a monotonic clock never goes back; keep totals sane regardless
  std::uint64_t secs = static_cast<std::uint64_t>(ns) / 1000000000ULL;
  std::uint32_t nanos = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns) % 1000000000ULL);
  std::uint64_t s = 0;
  if (__builtin_add_overflow(t.seconds, secs, &s)) VEK_UNREACHABLE("overflow when adding durations");
  std::uint32_t n = t.nanos + nanos;  // both below 10^9, so no wrap in 32 bits
  // Carries at most one second: 0.7 s plus 0.6 s gives n = 1300000000, which becomes one more
  // second and 300000000 ns.
  if (n >= 1000000000U) {
    n -= 1000000000U;
    if (__builtin_add_overflow(s, std::uint64_t{1}, &s)) VEK_UNREACHABLE("overflow when adding durations");
  }
  t.seconds = s;
  t.nanos = n;
}

void add(std::string_view label, Duration d) {
  if (!enabled()) return;
  std::lock_guard lock(totals_mu);
  for (auto& t : totals()) {
    // Compares the text, so equal labels from different places share one entry.
    if (t.label == label) {
      add_to(t, d);
      return;
    }
  }
  Total t{label};
  add_to(t, d);
  totals().push_back(t);
}

void record_since(std::optional<Instant>& span, std::string_view label) {
  if (!span) return;
  // One clock reading ends this span and starts the next, so no time is lost between consecutive
  // records.
  Instant now = Clock::now();
  add(label, now - *span);
  span = now;
}

void print_totals() {
  if (!enabled()) return;
  std::vector<Total> taken;
  {
    std::lock_guard lock(totals_mu);
    // The swap empties the shared list under the lock; printing then happens outside it, so a slow
    // stream does not hold up add.
    taken.swap(totals());
  }
  for (const auto& t : taken) print_line(t.label, t.seconds, t.nanos);
}

void print_memory_report() {}

std::string format_line(std::string_view label, std::uint64_t seconds, std::uint32_t nanos) {
  double ms = (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
  char num[64];
  std::snprintf(num, sizeof num, "%9.2f", ms);
  std::string out = "timing ";
  out += label;
  // A label of 28 characters or more is kept whole and pushes the number to the right.
  if (label.size() < 28) out.append(28 - label.size(), ' ');
  out += ' ';
  out += num;
  out += " ms\n";
  return out;
}

}  // namespace vek::timings
