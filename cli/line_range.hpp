#pragma once
// The argument of `vek log -L START,END:PATH`.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vek::cli {

struct LineRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string path;
  bool operator==(const LineRange&) const = default;
};

// Splits at the first ":" and then at the first ","; the numbers may have blanks around them and
// a leading "+". The error is the message for people.
[[nodiscard]] std::expected<LineRange, std::string> parse_line_range(std::string_view arg);

}  // namespace vek::cli
