/*
 * Turns durations and a submodule count into short text for the Git commands, with every duration
 * going through one fixed-point formatter.
 */
#include "cli/cmd/git_texts.hpp"

#include <cstdio>

#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

namespace {

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  // The largest unit that gives at least 1 wins: 2,300,000 ns fails the 1e9 test, passes 1e6 and
  // prints "2.3ms". Zero falls through to "0.0ns".
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return one_decimal(ns / 1e9) + "s";
  if (ns >= 1e6) return one_decimal(ns / 1e6) + "ms";
  if (ns >= 1e3) return one_decimal(ns / 1e3) + "\u00b5s";
  return one_decimal(ns) + "ns";
}

std::string seconds_text(std::chrono::nanoseconds d) { return one_decimal(static_cast<double>(d.count()) / 1e9); }

std::string submodule_note(std::uint64_t pins) {
  return "  " + ui::dim(ui::glyph(ui::glyphs::kInfo)) + " " +
         ui::dim(std::to_string(pins) + " submodule " + (pins == 1 ? "entry" : "entries") +
                 " imported as subrepos with Git pins");
}

}  // namespace vek::cli
