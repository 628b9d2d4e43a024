// vek submodule update: nested repositories brought to their pins, one line each.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

std::string with_glyph(const ui::GlyphPair& g, std::string_view words) { return std::string(ui::glyph(g)) + " " + std::string(words); }

// The status text of one subrepo, and whether it makes the command fail.
std::pair<std::string, bool> status_text(const SubrepoStatus& s) {
  using Kind = SubrepoStatus::Kind;
  switch (s.kind) {
    case Kind::Updated: return {ui::success("Updated"), false};
    case Kind::Unchanged: return {ui::green(with_glyph(ui::glyphs::kSuccess, "up to date")), false};
    case Kind::NotPresent: return {ui::yellow(with_glyph(ui::glyphs::kWarning, "missing (pass --init to clone)")), true};
    case Kind::Dirty: return {ui::yellow(with_glyph(ui::glyphs::kWarning, "has uncommitted changes; left as is")), true};
    case Kind::BookmarkKept:
      return {ui::yellow(with_glyph(ui::glyphs::kWarning,
                                    "checked out at the pin; its bookmark " + ui::escape_controls(s.bookmark) +
                                        " keeps " + ui::count_noun(s.newer, "newer change") + " the pin lacks")),
              false};
    case Kind::Failed: return {ui::red_bold(ui::glyph(ui::glyphs::kFailure)), true};  // the reason follows the path
  }
  return {"", true};
}

}  // namespace

Outcome submodule_update(bool init, const TextList& paths) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  ui::Spinner spin = ui::spinner("Updating subrepos\u2026");
  auto report = submodule::subrepo_update_report(*repo, init, paths);
  if (!report) return std::unexpected(Report::from(report.error()));
  spin.clear();
  if (report->empty()) {
    std::cout << ui::dim("No subrepos.") << '\n';
    return 0;
  }
  bool failed = false;
  std::string out;
  for (const auto& [path, status] : *report) {
    auto [text, fails] = status_text(status);
    failed = failed || fails;
    out += text + " " + ui::bold(ui::escape_path(utf8::lossy(path)));
    // A failure's reason comes after the path: before it, the path would read as its last word.
    if (status.kind == SubrepoStatus::Kind::Failed)
      out += ui::red_bold(": " + ui::escape_controls(utf8::lossy(status.message)));
    out += "\n";
    if (!status.hint.empty())
      out += "  " + ui::dim(with_glyph(ui::glyphs::kInfo, ui::escape_controls(status.hint))) + "\n";
  }
  std::cout << out;
  return failed ? 1 : 0;
}

}  // namespace vek::cli
