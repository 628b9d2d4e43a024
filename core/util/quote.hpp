#pragma once
#include <string>
#include <string_view>

namespace vek {
// The quoted debug form of a text: double quotes around it, with `"`, `\` and control
// characters escaped (\n, \r, \t, \0, else \u{hex}).
std::string debug_quote(std::string_view s);
}  // namespace vek
