// vek blame: the change, author and age of every line of a file in the working copy's base.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/path_hint.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "cli/ui/time.hpp"
#include "core/util/utf8.hpp"
#include "core/ops/history/blame.hpp"

namespace vek::cli {

namespace {

constexpr std::size_t kAuthorWidth = 20;

// The first `n` characters of a text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) utf8::next(s, pos);
  return s.substr(0, pos);
}

std::size_t char_count(std::string_view s) {
  std::size_t pos = 0, n = 0;
  while (pos < s.size()) utf8::next(s, pos), ++n;
  return n;
}

std::size_t digits(std::uint64_t n) {
  std::size_t d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// The text column: the line without its line feeds.
std::string blame_line_text(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  // The carriage return of a CRLF line end is part of the line as stored and is written as it
  // is; it can do nothing at the end of a line. Controls anywhere else are shown escaped.
  const bool cr_end = text.ends_with('\r');
  if (cr_end) text.remove_suffix(1);
  std::string out = ui::escape_controls(utf8::lossy(text));
  if (cr_end) out += '\r';
  return out;
}

}  // namespace

Outcome blame(const Text& path, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto lines = history::blame(*repo, path);
  if (!lines) return std::unexpected(with_root_hint(Report::from(lines.error()), *repo, path));

  if (json) {
    std::cout << json_array_of(*lines,
                               [](const BlameLine& b) {
                                 return blame_line_json(b.line, b.change_id, b.hash, b.index, b.author, b.when_ms);
                               })
              << "\n";
    return 0;
  }

  // Labels come from change messages and identities: shown escaped, cut to the column.
  std::vector<std::string> labels;
  labels.reserve(lines->size());
  std::size_t width = 0;
  for (const BlameLine& b : *lines) {
    labels.emplace_back(first_chars(ui::escape_controls(utf8::lossy(b.author)), kAuthorWidth));
    width = std::max(width, char_count(labels.back()));
  }
  const std::size_t number_width = digits(lines->size());
  const std::string rule = ui::dim(ui::glyph(ui::glyphs::kVerticalRule));
  std::string out;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const BlameLine& b = (*lines)[i];
    std::string_view text(reinterpret_cast<const char*>(b.text.data()), b.text.size());
    std::string number = std::to_string(b.line);
    out += ui::cyan_bold(b.change_id.to_hex_prefix(8));
    out += ' ';
    out += ui::magenta(ui::pad_right(labels[i], width));
    out += ' ';
    out += ui::dim(ui::relative_time(b.when_ms));
    out += ' ';
    out += std::string(number_width - std::min(number_width, number.size()), ' ') + number;
    out += ' ';
    out += rule;
    out += ' ';
    out += blame_line_text(text);
    out += '\n';
  }
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
