// vek submodule status: each subrepo with its pin and where its nested repository stands.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/subrepo_json.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/git/remote.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

namespace {

// The lossy conversion runs first, so the escaping works on valid UTF-8.
std::string shown(std::string_view text) { return ui::escape_controls(utf8::lossy(text)); }

std::string with_glyph(const ui::GlyphPair& g, std::string_view words) {
  return std::string(ui::glyph(g)) + " " + std::string(words);
}

// The first test that matches decides, so the order matters: an entry not yet committed is
// reported as such whatever its directory holds, and a missing repository is ruled out before
// s.actual is dereferenced. Uncommitted changes are mentioned only at the pin: with pin A, actual
// A and dirty set the text is "at pin, uncommitted changes", but with actual B it is "at B", dirty
// or not.
std::string state_text(const SubrepoInfo& s) {
  if (!s.committed) return ui::yellow(with_glyph(ui::glyphs::kJustAdded, "added, not committed yet"));
  if (!s.actual) return ui::yellow(with_glyph(ui::glyphs::kWarning, "missing"));
  if (*s.actual == s.pin) {
    if (s.dirty) return ui::yellow(with_glyph(ui::glyphs::kModified, "at pin, uncommitted changes"));
    return ui::green(with_glyph(ui::glyphs::kSuccess, "at pin"));
  }
  return ui::yellow(with_glyph(ui::glyphs::kAwayFromPin, "at " + shown(subrepo::pin_display(*s.actual))));
}

}  // namespace

Outcome submodule_status(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto listed = submodule::subrepo_statuses(*repo);
  if (!listed) return std::unexpected(Report::from(listed.error()));
  // Tested before the empty list, so a caller asking for JSON gets the output of json_subrepos
  // even with no subrepos, not the "No subrepos." sentence.
  if (json) {
    std::cout << json_subrepos(*listed) << '\n';
    return 0;
  }
  if (listed->empty()) {
    std::cout << ui::dim("No subrepos.") << '\n';
    return 0;
  }
  const std::string sep = ui::dim(" " + std::string(ui::glyph(ui::glyphs::kSeparator)) + " ");
  std::string out;
  for (const SubrepoInfo& s : *listed) {
    out += ui::green(ui::glyph(ui::glyphs::kSubrepo)) + " " + ui::bold(shown(s.path)) + sep +
           ui::dim(shown(subrepo::pin_display(s.pin))) + sep + state_text(s) + "\n";
    // A password in the declared URL is not shown.
    if (s.url)
      out += "    " + ui::dim(ui::glyph(ui::glyphs::kContinuation)) + " " + ui::dim(shown(git::shown_url(*s.url))) + "\n";
  }
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
