#pragma once
// Value checks of the command line: UTF-8, paths, the decimal integer parsers with their
// reasons, and fixed lists of words.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/args/model.hpp"

namespace vek::cli::args {

// Decimal with an optional leading "+"; the reasons are "invalid digit found in string",
// "number too large to fit in target type" and "cannot parse integer from empty string".
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_u64(std::string_view s);
// Decimal with an optional sign; adds "number too small to fit in target type".
[[nodiscard]] std::expected<std::int64_t, std::string> parse_i64(std::string_view s);
// 0..=4294967295, read through the signed parser so "-1" is out of range rather than a digit.
[[nodiscard]] std::expected<std::uint32_t, std::string> parse_u32(std::string_view s);

// Why a value is refused by the argument's type, if it is.
enum class ValueFault { None, Empty, NotUtf8, Invalid };
struct ValueCheck {
  ValueFault fault = ValueFault::None;
  std::string reason;  // for Invalid: the text after "invalid value '...' for '...'" (may be empty)
};
ValueCheck check_value(const ArgDef& arg, std::string_view value);

}  // namespace vek::cli::args
