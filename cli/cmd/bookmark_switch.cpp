// vek bookmark switch: moves the workspace to another bookmark, refusing, discarding or
// carrying uncommitted edits.
#include <iostream>

#include "cli/cmd/switch_summary.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/switch/switch.hpp"

namespace vek::cli {

Outcome bookmark_switch(const Text& name, bool discard, bool carry) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Copied before the switch, so the closing note can name the bookmark that was left whatever the
  // configuration holds by then.
  const std::string previous = repo->config.bookmark;
  const std::string shown = ui::escape_controls(name);

  // Asked before anything is switched, so checkout_failure learns whether a checkout was already
  // interrupted, not whether this one has just become so.
  const bool interrupted = checkout_interrupted(*repo);
  auto spin = ui::spinner("Switching to " + shown + "\u2026");
  CarryOutcome out;
  // Carrying takes precedence: discard is passed on only in the other branch.
  if (carry) {
    auto carried = switching::switch_bookmark_carrying(*repo, name);
    if (!carried) return std::unexpected(checkout_failure(*repo, carried.error(), interrupted));
    out = std::move(*carried);
  } else {
    auto report = switching::switch_bookmark(*repo, name, discard);
    if (!report) return std::unexpected(checkout_failure(*repo, report.error(), interrupted));
    // The plain switch yields just a report. Putting it into a CarryOutcome whose carried list
    // stays empty lets both branches share the output below.
    out.report = std::move(*report);
  }
  const CheckoutReport& report = out.report;
  // The spinner is finished before the further lines go to standard output.
  ui::finish_spinner(std::move(spin), ui::success("Switched") + " to " + ui::green_bold(shown) + ": " +
                                          written_summary(report.written, report.removed, out.carried.size()));
  if (report.conflicted) std::cout << conflicts_line();
  if (report.left_behind)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " "
              << ui::dim(shown + " lacks " + ui::count_noun(report.left_behind, "change") + " that " +
                         ui::escape_controls(previous) + " has")
              << "\n";
  return 0;
}

}  // namespace vek::cli
