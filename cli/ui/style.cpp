/*
 * Wraps text in terminal escapes and assembles line parts from the results. The named colour
 * helpers go through paint, which returns the bare text in plain mode, while glyph picks the
 * Unicode or ASCII form by a separate setting, so styled output with ASCII glyphs is possible.
 * Where columns have to line up, the bare text is padded first and painted afterwards. The one
 * shared state read here is the output mode, which has to be settled before texts are built.
 */
#include "cli/ui/style.hpp"

#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/output_mode.hpp"
#include "core/util/utf8.hpp"

namespace vek::ui {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not of the form 10xxxxxx, which is one per UTF-8 character: "é" has
  // two bytes and counts as 1.
  for (unsigned char c : text) n += (c & 0xc0) != 0x80;
  return n;
}

}  // namespace

std::string_view glyph(const GlyphPair& pair) { return unicode_glyphs() ? pair.unicode : pair.ascii; }

std::string paint(std::string_view text, Style style) {
  if (is_plain()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  if (style.colour != Colour::None) {
    out += "\x1b[3";
    // Foreground codes are 30 plus the colour, so Cyan (6) gives ESC[36m; the enum's values have
    // to stay single digits.
    out += static_cast<char>('0' + static_cast<int>(style.colour));
    out += 'm';
  }
  if (style.bold) out += "\x1b[1m";
  if (style.dim) out += "\x1b[2m";
  if (style.underlined) out += "\x1b[4m";
  out += text;
  // The reset ends every attribute, so text that already holds painted parts loses the outer style
  // after the first inner reset.
  out += "\x1b[0m";
  return out;
}

std::string cyan_bold(std::string_view t) { return paint(t, {.colour = Colour::Cyan, .bold = true}); }
std::string green(std::string_view t) { return paint(t, {.colour = Colour::Green}); }
std::string green_bold(std::string_view t) { return paint(t, {.colour = Colour::Green, .bold = true}); }
std::string dim(std::string_view t) { return paint(t, {.dim = true}); }
std::string red_bold(std::string_view t) { return paint(t, {.colour = Colour::Red, .bold = true}); }
std::string bold(std::string_view t) { return paint(t, {.bold = true}); }
std::string bold_path(const std::filesystem::path& path) { return bold(escape_path(utf8::lossy(path.native()))); }
std::string yellow(std::string_view t) { return paint(t, {.colour = Colour::Yellow}); }
std::string magenta(std::string_view t) { return paint(t, {.colour = Colour::Magenta}); }
std::string bold_underlined(std::string_view t) { return paint(t, {.bold = true, .underlined = true}); }

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string success(std::string_view message) { return green(glyph(glyphs::kSuccess)) + " " + green(message); }

std::string heading(std::string_view title) {
  return paint(glyph(glyphs::kHeading), {.colour = Colour::Cyan}) + " " + bold(title);
}

std::string detail_row(std::string_view label, std::string_view value) {
  // Padding comes before dimming, as pad_right would count the escape bytes as characters. The
  // label "key" gets 5 blanks.
  return "  " + dim(pad_right(label, 8)) + " " + std::string(value);
}

std::string detail_row_id(std::string_view label, const Hash& key) {
  return detail_row(label, key.to_hex());
}

std::string separator() { return dim(" " + std::string(glyph(glyphs::kSeparator)) + " "); }

std::string node_glyph(bool working_copy, bool current, bool conflicted) {
  if (conflicted) return red_bold(glyph(glyphs::kConflict));
  if (working_copy) return cyan_bold(glyph(glyphs::kWorkingCopy));
  if (current) return green(glyph(glyphs::kCurrent));
  return dim(glyph(glyphs::kNode));
}

std::string change_kind_label(std::string_view code) {
  struct Row {
    std::string_view code;
    GlyphPair pair;
    std::string_view word;
    Colour colour;
  };
  static constexpr Row kRows[] = {
      {"A", glyphs::kAdded, "added", Colour::Green},       {"D", glyphs::kRemoved, "removed", Colour::Red},
      {"M", glyphs::kModified, "modified", Colour::Yellow}, {"R", glyphs::kRenamed, "renamed", Colour::Cyan},
      {"V", glyphs::kResolved, "resolved", Colour::Green},  {"X", glyphs::kModeChanged, "mode", Colour::Yellow},
      {"C!", glyphs::kMarkers, "markers", Colour::Red},
  };
  for (const Row& row : kRows)
    if (row.code == code)
      return paint(std::string(glyph(row.pair)) + " " + pad_right(row.word, 9), {.colour = row.colour});
  // An unlisted code keeps the column width of the other labels but is left unpainted.
  return "? " + pad_right("unknown", 9);
}

}  // namespace vek::ui
