/*
 * Formats what a sync has to tell the user. Warnings go to standard error and hints to standard
 * output, while the rejected line is returned for the caller to print. Text that arrives as an
 * argument or from the repository is escaped before it is styled.
 */
#include "cli/cmd/sync_texts.hpp"

#include <algorithm>
#include <iostream>

#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

void print_sync_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings)
    std::cerr << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << ' ' << ui::yellow(ui::escape_controls(w)) << '\n';
}

std::string rejected_line(std::string_view remote, std::string_view bookmark, std::string_view reason) {
  return ui::red_bold(ui::glyph(ui::glyphs::kFailure)) + " " + ui::red_bold("Rejected") + " " +
         ui::cyan_bold(ui::escape_controls(remote) + "/" + ui::escape_path(bookmark)) + ui::separator() +
         ui::escape_path(reason);
}

void print_behind_hints(Repo& repo, std::string_view remote) {
  auto tracking = repo.bookmark_tracking();
  if (!tracking) return;
  // Sorted by name so the hints come out in a steady order.
  std::sort(tracking->begin(), tracking->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::string from = ui::escape_controls(remote);
  for (const BookmarkTracking& t : *tracking) {
    // The current bookmark gets no hint, nor does one whose distance is unknown or zero. The check
    // for a value must come before the dereference.
    if (t.current || !t.behind || *t.behind == 0) continue;
    const std::string name = ui::escape_controls(t.name);
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
              << ui::dim(name + " is " + ui::count_noun(*t.behind, "change") + " behind " + from + "/" + name +
                         ": vek bookmark switch " + name + " then vek pull to take " +
                         (*t.behind == 1 ? "it" : "them"))
              << '\n';
  }
}

}  // namespace vek::cli
