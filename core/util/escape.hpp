#pragma once
// Texts that come from elsewhere (a peer's change message, a file's line, a path, an error
// naming either) must not drive the terminal they are shown on. Every text for people passes
// through here; `--json` and `vek cat` output stay exact.
#include <string>
#include <string_view>

namespace vek::util {

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069):
// shown raw, they make the terminal reorder the text around them.
bool is_bidi_control(char32_t cp);

// The text with every C0 control except tab and line feed, DEL, every C1 control (U+0080 to
// U+009F) and every bidirectional control written as a visible escape: "\x1b" for a byte below
// 0x80, "\u{9b}" or "\u{202e}" for a code point. Bytes that are not UTF-8 are written "\xff",
// so nothing invisible reaches the terminal. Printable text, newlines and tabs come back
// unchanged.
std::string escape_controls(std::string_view text);

// A file name as escape_controls shows it, with line feeds and tabs escaped too ("\x0a"), so
// that one name is one line of a listing.
std::string escape_path(std::string_view path);

}  // namespace vek::util
