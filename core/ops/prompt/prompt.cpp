/*
 * Turns a PromptStatus and a percent format into text for a shell prompt. render_format expands
 * the format into a plain string first and then passes the whole of it through append_escaped, so
 * the format's own text and the status values are escaped alike. render wraps that result in
 * colour sequences and the mode's guards, which are added unescaped because the shell has to act
 * on them. No function here keeps state between calls.
 */
#include "core/ops/prompt/prompt.hpp"

#include "core/util/escape.hpp"
#include "core/util/utf8.hpp"

namespace vek::prompt {

// The match is exact and case-sensitive: "Bash" or an empty name gives nullopt.
std::optional<ColourMode> colour_mode(std::string_view name) {
  if (name == "raw") return kRawColours;
  if (name == "bash") return kBashColours;
  if (name == "zsh") return kZshColours;
  return std::nullopt;
}

void append_escaped(std::string& out, std::string_view text, Shell shell) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    char32_t c = utf8::next(text, pos);
    // Only the control character itself goes, not the sequence it begins: ESC "[31m" in a bookmark
    // name leaves "[31m" as visible text.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || util::is_bidi_control(c)) continue;
    // The decoder's replacement character can also be real input. Comparing the source bytes tells
    // the two apart: a real U+FFFD is copied below like other text, while malformed bytes are
    // replaced here and never reach the output.
    if (c == utf8::kReplacement && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      utf8::append(out, c);
      continue;
    }
    switch (shell) {
      case Shell::Raw: break;
      case Shell::Bash:
        // Bash decodes prompt escapes ("\\" becomes "\") and then expands the result, where
        // "\$", "\`" and "\\" stand for themselves. These forms show the same for root, too
        // (a decoded "\$" alone would show "#").
        if (c == '\\') {
          // Four backslashes for one: prompt decoding halves them to two, and expansion leaves
          // one.
          out += "\\\\\\\\";
          continue;
        }
        if (c == '$' || c == '`') {
          // Two backslashes go before the character: "$" is written as "\\$", decoding makes it
          // "\$", and expansion shows "$".
          out += "\\\\";
          out += static_cast<char>(c);
          continue;
        }
        break;
      case Shell::Zsh:
        // With PROMPT_SUBST zsh reads the prompt as a double-quoted word, where "\$", "\`"
        // and "\\" stand for themselves, before its own "%" escapes, where "%%" does.
        if (c == '%') {
          out += "%%";
          continue;
        }
        if (c == '\\' || c == '$' || c == '`') {
          // One backslash is enough here, since it is used up by the double-quote pass alone.
          out += '\\';
          out += static_cast<char>(c);
          continue;
        }
        break;
    }
    // Copies the source bytes of this one character. In Raw mode everything that was not dropped
    // or replaced ends up here.
    out.append(text.substr(start, pos - start));
  }
}

namespace {

void number(std::string& out, std::uint64_t n) { out += std::to_string(n); }

}  // namespace

// The format is scanned once and values are appended without a second look, so a bookmark named
// "%h" is shown as "%h" and not as a count.
std::string render_format(const PromptStatus& s, std::string_view format, Shell shell) {
  std::string raw;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char ch = format[i];
    if (ch != '%' || i + 1 == format.size()) {
      raw += ch;
      continue;
    }
    char e = format[++i];
    switch (e) {
      case '%': raw += '%'; break;
      case 'b': raw += s.bookmark; break;
      case 'c': raw += s.change; break;
      case 'h': number(raw, s.heads); break;
      case 'd':
        if (s.dirty) raw += '*';
        break;
      case 'x':
        if (s.conflicted) raw += '!';
        break;
      // Conflicted wins over dirty, the same order as in colour_code.
      case 's': raw += s.conflicted ? "\u203C" : s.dirty ? "\u270E" : "\u2714"; break;
      case 'i': raw += "\u269B"; break;
      // The lower-case form prints a known zero, the others do not: with ahead at 0, %a gives "0"
      // while %A and %U give nothing. An unknown count prints nothing in any form.
      case 'a':
        if (s.ahead) number(raw, *s.ahead);
        break;
      case 'B':
        if (s.behind) number(raw, *s.behind);
        break;
      case 'A':
        if (s.ahead && *s.ahead != 0) raw += "+" + std::to_string(*s.ahead);
        break;
      case 'D':
        if (s.behind && *s.behind != 0) raw += "-" + std::to_string(*s.behind);
        break;
      case 'U':
        if (s.ahead && *s.ahead != 0) raw += "\u2191" + std::to_string(*s.ahead);
        break;
      case 'O':
        if (s.behind && *s.behind != 0) raw += "\u2193" + std::to_string(*s.behind);
        break;
      default:
        raw += '%';
        raw += e;
        break;
    }
  }
  std::string out;
  out.reserve(raw.size());
  // Escaping has to come after expansion. For zsh, "%%" in the format becomes "%" in raw and "%%"
  // again here, which zsh shows as one "%".
  append_escaped(out, raw, shell);
  return out;
}

int colour_code(const PromptStatus& s) { return s.conflicted ? 31 : s.dirty ? 33 : 36; }

std::string render(const PromptStatus& s, std::string_view format, const ColourMode& mode) {
  std::string out;
  // The guards surround only the bytes that take no width; around visible text they would make the
  // shell miscount the prompt's length. A dirty status for zsh starts with "%{", ESC "[33m" and
  // "%}".
  out += mode.open;
  out += "\x1b[" + std::to_string(colour_code(s)) + "m";
  out += mode.close;
  out += render_format(s, format, mode.shell);
  out += mode.open;
  out += "\x1b[0m";
  out += mode.close;
  return out;
}

}  // namespace vek::prompt
