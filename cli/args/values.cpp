/*
 * Decides whether a word from the command line fits its argument's type. The integer parsers
 * return a value or a reason, and check_value keeps only the reason, which the parser appends to
 * its error message.
 */
#include "cli/args/values.hpp"

#include <limits>

#include "core/util/utf8.hpp"

namespace vek::cli::args {

namespace {
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";
constexpr const char* kEmpty = "cannot parse integer from empty string";
}  // namespace

std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.empty()) return std::unexpected(kEmpty);
  if (s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps. At v = 1844674407370955161 a final 5 still fits
    // and gives the maximum, while a 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::unexpected(kTooLarge);
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::int64_t, std::string> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(kEmpty);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(kInvalidDigit);
  }
  std::int64_t v = 0;
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    int d = c - '0';
    if (neg) {
      // Negative numbers are built downwards because the minimum has no positive counterpart. The
      // division truncates toward zero, so a last digit of 8 reaches the minimum and a 9 is
      // refused.
      if (v < (min + d) / 10) return std::unexpected(kTooSmall);
      v = v * 10 - d;
    } else {
      if (v > (max - d) / 10) return std::unexpected(kTooLarge);
      v = v * 10 + d;
    }
  }
  return v;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view s) {
  auto v = parse_i64(s);
  if (!v) return std::unexpected(v.error());
  // "5000000000" is refused here with the range; a number beyond 64 bits already failed in
  // parse_i64 with its own reason.
  if (*v < 0 || *v > 4294967295LL) return std::unexpected(std::to_string(*v) + " is not in 0..=4294967295");
  return static_cast<std::uint32_t>(*v);
}

ValueCheck check_value(const ArgDef& arg, std::string_view value) {
  // Paths leave before the UTF-8 check, so they may hold any bytes but not be empty. Text may be
  // empty.
  if (arg.type == ValueType::Path) {
    if (value.empty()) return {ValueFault::Empty, {}};
    return {};
  }
  if (!utf8::is_valid(value)) return {ValueFault::NotUtf8, {}};
  switch (arg.type) {
    case ValueType::U32:
      if (auto r = parse_u32(value); !r) return {ValueFault::Invalid, r.error()};
      return {};
    case ValueType::U64:
    case ValueType::Usize:
      if (auto r = parse_u64(value); !r) return {ValueFault::Invalid, r.error()};
      return {};
    case ValueType::Choice:
      if (value.empty()) return {ValueFault::Empty, {}};
      for (const auto& w : arg.choices)
        if (w == value) return {};
      // No reason is given, because the parser lists the possible values under its message.
      return {ValueFault::Invalid, {}};
    default:
      return {};
  }
}

}  // namespace vek::cli::args
