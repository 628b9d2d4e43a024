#pragma once
// UTF-8 decoding by code point, with every invalid sequence read as U+FFFD. File names,
// ignore files and attribute files are outside input: they are never rejected for bad bytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/util/bytes.hpp"

namespace vek::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One sequence at the start of `s` (not empty): how many bytes it takes and whether they are
// one well-formed character (no overlong form, no surrogate, nothing above U+10FFFF). An
// ill-formed run is the longest start that could still have become valid, at least one
// byte, so one broken character is one U+FFFD.
struct Step {
  std::size_t len;
  bool valid;
};
Step step(std::string_view s);

// Whether the whole text is well-formed UTF-8.
bool is_valid(std::string_view s);
inline bool is_valid(ByteView b) { return is_valid(as_text(b)); }

// Decodes the code point at `pos` and advances `pos` past it. An invalid or truncated
// sequence yields U+FFFD and advances by the maximal invalid prefix (at least one byte),
// so the text is read in linear time.
char32_t next(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `c`.
void append(std::string& out, char32_t c);

// The text with every invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string lossy(std::string_view s);

// True for the characters of the Unicode White_Space property.
bool is_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view s);

}  // namespace vek::utf8
