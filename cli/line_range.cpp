/*
 * Splits the argument from left to right and gives one and the same error, quoting the whole
 * argument, for a missing separator or a bad number.
 */
#include "cli/line_range.hpp"

#include <charconv>
#include <optional>

namespace vek::cli {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The digits must fill the whole text after the trim and one plus: " +7 " gives 7, while "++7",
// "-7", "7x" and a value past 64 bits give nothing.
std::optional<std::uint64_t> number(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<LineRange, std::string> parse_line_range(std::string_view arg) {
  auto bad = [&] {
    return std::unexpected("-L " + std::string(arg) + ": expected START,END:PATH, as 10,24:src/lib.rs");
  };
  // The first colon ends the numbers, so the path may hold more of them: 1,2:a:b gives the path
  // a:b.
  std::size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view range = arg.substr(0, colon);
  std::size_t comma = range.find(',');
  if (comma == std::string_view::npos) return bad();
  auto first = number(range.substr(0, comma));
  auto last = number(range.substr(comma + 1));
  if (!first || !last) return bad();
  return LineRange{*first, *last, std::string(arg.substr(colon + 1))};
}

}  // namespace vek::cli
