#pragma once
// Phase timings: with VEK_TIMINGS on, expensive phases print one "timing" line each on
// standard error. With it off every call is one check of a cached flag.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vek::timings {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

// True when VEK_TIMINGS is set to something other than "" or "0"; read once per process.
bool enabled();
// The switch for a value of VEK_TIMINGS (null when unset).
bool switch_from(const char* value);

// A running phase. It prints its line when finished, or when its owner leaves the scope, so a
// phase whose work fails still reports. Labels are static texts and are never copied.
class Phase {
 public:
  explicit Phase(std::string_view label);
  Phase(Phase&& o) noexcept : label_(o.label_), start_(o.start_) { o.start_.reset(); }
  Phase& operator=(Phase&&) = delete;
  Phase(const Phase&) = delete;
  ~Phase();
  void finish();  // prints once; later calls do nothing

 private:
  std::string_view label_;
  std::optional<Instant> start_;
};

inline Phase start(std::string_view label) { return Phase(label); }
inline void finish(Phase& phase) { phase.finish(); }

// The current instant when timings are on, else none.
std::optional<Instant> now_if_enabled();

// Adds the duration to the running total of `label` (appended on first use). Labels must be
// static texts: the totals keep them by reference.
void add(std::string_view label, Duration d);

// When the span holds an instant: adds the time since it to `label` and restarts the span.
void record_since(std::optional<Instant>& span, std::string_view label);

// Prints and empties the totals.
void print_totals();

// Kept for the program entry; no allocation statistics are kept, so it prints nothing.
void print_memory_report();

// "timing <label padded to 28> <ms in 9 columns, 2 decimals> ms\n"
std::string format_line(std::string_view label, std::uint64_t seconds, std::uint32_t nanos);

// One entry of the totals, as whole seconds plus nanoseconds below one second.
struct Total {
  std::string_view label;
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};
// Adds d to t, carrying whole seconds; stops the program on overflow.
void add_to(Total& t, Duration d);

}  // namespace vek::timings
