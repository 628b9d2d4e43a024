/*
 * Checks how a timing line is laid out, which switch strings turn timings on, how durations add
 * up, and that a phase or span can be recorded under either switch setting.
 */
#include "core/timings/timings.hpp"

#include <gtest/gtest.h>

namespace vek {
namespace {

// The label is padded to 28 columns but never cut, so 30 letters push the number right. Seconds
// and nanoseconds join as milliseconds: 5000 ns is 0.005 ms and prints as 0.01.
TEST(Timings, LineFormat) {
  struct Case {
    std::string label;
    std::uint64_t s;
    std::uint32_t ns;
    std::string line;
  } cases[] = {
      // 17-character label: 11 blanks of padding, one blank, the number in 9 columns.
      {"load: state index", 0, 12500000,
       "timing load: state index" + std::string(11, ' ') + " " + "    12.50" + " ms\n"},
      {"graph: chain", 1, 200000000, "timing graph: chain" + std::string(16, ' ') + " " + "  1200.00 ms\n"},
      {std::string(28, 'x'), 0, 0, "timing " + std::string(28, 'x') + "      0.00 ms\n"},
      {std::string(30, 'y'), 0, 5000, "timing " + std::string(30, 'y') + "      0.01 ms\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(timings::format_line(c.label, c.s, c.ns), c.line) << c.label;
}

TEST(Timings, Switch) {
  EXPECT_FALSE(timings::switch_from(nullptr));
  EXPECT_FALSE(timings::switch_from(""));
  EXPECT_FALSE(timings::switch_from("0"));
  // The text is not read as a number: "00" counts as on, and only exactly "0" is off.
  for (const char* on : {"1", "yes", "00", "\xff"}) EXPECT_TRUE(timings::switch_from(on)) << on;
}

TEST(Timings, AddingCarriesWholeSeconds) {
  timings::Total t{"x"};
  timings::add_to(t, std::chrono::milliseconds(600));
  // 600 ms twice is 1200 ms, so one second is carried and 200000000 ns stay.
  timings::add_to(t, std::chrono::milliseconds(600));
  EXPECT_EQ(t.seconds, 1u);
  EXPECT_EQ(t.nanos, 200000000u);
  timings::add_to(t, std::chrono::seconds(3));
  EXPECT_EQ(t.seconds, 4u);
}

TEST(Timings, OffCallsDoNothingVisible) {
  // Whatever the switch, these must be safe to call and a phase finishes once.
  auto p = timings::start("test: phase");
  timings::finish(p);
  timings::finish(p);
  // Empty when timings are off, and record_since has to accept that.
  std::optional<timings::Instant> span = timings::now_if_enabled();
  EXPECT_EQ(span.has_value(), timings::enabled());
  timings::record_since(span, "test: span");
  timings::print_totals();
  timings::print_totals();
}

}  // namespace
}  // namespace vek
