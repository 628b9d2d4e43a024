// vek bookmark list: every bookmark with its heads and its standing against origin.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json_refs.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

// An unset count and a count of zero both print nothing. With 2 ahead and 0 behind, only the ahead
// glyph and 2 appear. Each part brings its own leading space, so the caller adds none.
std::string standing(const BookmarkTracking& b) {
  std::string out;
  if (b.ahead && *b.ahead != 0) out += " " + ui::green(std::string(ui::glyph(ui::glyphs::kAhead)) + std::to_string(*b.ahead));
  if (b.behind && *b.behind != 0)
    out += " " + ui::yellow(std::string(ui::glyph(ui::glyphs::kBehind)) + std::to_string(*b.behind));
  return out;
}

// Only the first head speaks for the bookmark, however many it has. A header that can't be read
// gives an empty text, so one bad change doesn't stop the whole list.
std::string subject(Repo& repo, const BookmarkTracking& b) {
  if (b.heads.empty()) return ui::dim("(empty)");
  auto change = repo.store.get_change_header(b.heads.front());
  if (!change) return "";
  return ui::bold(ui::escape_controls(utf8::lossy(ui::subject_line(change->message))));
}

}  // namespace

Outcome bookmark_list(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto tracking = repo->bookmark_tracking();
  if (!tracking) return std::unexpected(Report::from(tracking.error()));
  if (json) {
    std::cout << json_bookmarks(*tracking) << "\n";
    return 0;
  }
  // The rows are gathered first and written in one go after the loop.
  std::string out;
  for (const auto& b : *tracking) {
    out += b.current ? ui::green(ui::glyph(ui::glyphs::kCurrent)) : ui::dim(ui::glyph(ui::glyphs::kNode));
    out += " " + ui::green_bold(ui::escape_controls(b.name)) + ui::separator() +
           ui::dim(ui::count_noun(b.heads.size(), "head")) + standing(b) + "  " + subject(*repo, b) + "\n";
  }
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
