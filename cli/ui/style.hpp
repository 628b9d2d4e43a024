#pragma once
// Styled texts and the standard line shapes. Each operation returns a new text and prints
// nothing; with colour off (plain output) a styled text is the text itself.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/hash/hash.hpp"

namespace vek::ui {

enum class Colour : unsigned char { None = 0, Red = 1, Green = 2, Yellow = 3, Magenta = 5, Cyan = 6 };

struct Style {
  Colour colour = Colour::None;
  bool bold = false;
  bool dim = false;
  bool underlined = false;
};

// The colour's SGR sequence, then bold, dim and underlined, the text and a reset.
std::string paint(std::string_view text, Style style);

std::string cyan_bold(std::string_view text);
std::string green(std::string_view text);
std::string green_bold(std::string_view text);
std::string dim(std::string_view text);
std::string red_bold(std::string_view text);
std::string bold(std::string_view text);
// A file-system path's display text (invalid UTF-8 as U+FFFD, controls and line feeds
// escaped), in bold.
std::string bold_path(const std::filesystem::path& path);
std::string yellow(std::string_view text);
std::string magenta(std::string_view text);
std::string bold_underlined(std::string_view text);

// The success glyph and the message, both green.
std::string success(std::string_view message);
// Kept for the callers written before the line shapes existed.
inline std::string success_string(std::string_view message) { return success(message); }
// The heading glyph (cyan) and the title (bold).
std::string heading(std::string_view title);
// Two blanks, the label padded to 8 characters and dimmed, a blank, the value.
std::string detail_row(std::string_view label, std::string_view value);
// A detail row whose value is a key id in 64 hex digits.
std::string detail_row_id(std::string_view label, const Hash& key);
// " · " dimmed: the separator between the fields of one line.
std::string separator();
// The node of a log row: conflicted, then working copy, then current (a head), then any other.
std::string node_glyph(bool working_copy, bool current, bool conflicted);
// The label in front of a changed path in status: glyph, blank, word padded to 9, coloured.
std::string change_kind_label(std::string_view code);

// Pads with spaces on the right to `width` characters (not bytes); never cuts.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace vek::ui
