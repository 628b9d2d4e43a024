#pragma once
#include <string>
#include <string_view>

namespace vek {
// The quoted debug form of a text: double quotes around it, with `"`, `\` and control
// characters escaped (\n, \r, \t, \0, else \u{hex}).
std::string debug_quote(std::string_view s);
// A name shown in a message: as it is, or quoted when it holds control characters, so that
// it cannot steer the terminal.
std::string shown_name(std::string_view name);
}  // namespace vek
