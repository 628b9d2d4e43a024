/*
 * Rewrites text for display so that control characters and malformed bytes appear as visible
 * escapes. Both public escape functions go through escaped(), which returns a plain copy when
 * all_safe() finds nothing to examine, and otherwise walks the text by code point, copying or
 * escaping each one.
 */
#include "core/util/escape.hpp"

#include <cstdio>

#include "core/util/utf8.hpp"

namespace vek::util {

bool is_bidi_control(char32_t cp) { return (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069); }

namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// Whether the whole text is already safe, so the common case copies once.
bool all_safe(std::string_view text, bool lines) {
  // A single byte from 0x7f up gives false, so a valid "é" also takes the decoding path, which
  // returns it unchanged.
  for (unsigned char c : text)
    if ((c < 0x20 && !(lines && (c == '\t' || c == '\n'))) || c >= 0x7f) return false;
  return true;
}

// `lines`: tabs and line feeds pass as they are.
std::string escaped(std::string_view text, bool lines) {
  if (all_safe(text, lines)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if ((c < 0x20 && !(lines && (c == '\t' || c == '\n'))) || c == 0x7f)
        append_escape(out, "\\x%02x", c);
      else
        out += static_cast<char>(c);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t cp = utf8::next(text, pos);
    // A genuine U+FFFD decodes to the same value as malformed input; only its bytes ef bf bd tell
    // them apart, and it is kept as text.
    if (cp == utf8::kReplacement && text.substr(start, pos - start) != "\xef\xbf\xbd") {
      // Invalid bytes: each shown by its value.
      for (std::size_t i = start; i < pos; ++i) append_escape(out, "\\x%02x", static_cast<unsigned char>(text[i]));
    } else if ((cp >= 0x80 && cp <= 0x9f) || is_bidi_control(cp)) {
      append_escape(out, "\\u{%x}", static_cast<unsigned>(cp));
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) { return escaped(text, true); }

std::string escape_path(std::string_view path) { return escaped(path, false); }

}  // namespace vek::util
