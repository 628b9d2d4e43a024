/*
 * Makes text printable for messages byte by byte, so multi-byte UTF-8 sequences pass through
 * unchanged.
 */
#include "core/util/quote.hpp"

#include <cstdio>

namespace vek {

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, or bytes from 0x80 up could turn negative and be escaped as controls.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string shown_name(std::string_view name) {
  // A quote or backslash alone does not trigger quoting.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return debug_quote(name);
  return std::string(name);
}

}  // namespace vek
