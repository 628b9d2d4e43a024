#include "cli/args/values.hpp"

#include <limits>

namespace vek::cli::args {

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c >> 4) == 0xe) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c >> 3) == 0x1e) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return false;
    i += len;
  }
  return true;
}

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
  if (*v < 0 || *v > 4294967295LL) return std::unexpected(std::to_string(*v) + " is not in 0..=4294967295");
  return static_cast<std::uint32_t>(*v);
}

ValueCheck check_value(const ArgDef& arg, std::string_view value) {
  if (arg.type == ValueType::Path) {
    if (value.empty()) return {ValueFault::Empty, {}};
    return {};
  }
  if (!valid_utf8(value)) return {ValueFault::NotUtf8, {}};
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
      return {ValueFault::Invalid, {}};
    default:
      return {};
  }
}

}  // namespace vek::cli::args
