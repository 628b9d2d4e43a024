// vek checkout: writes the state of the named changes (default: the current bookmark's heads)
// into the working copy, refusing, discarding or carrying uncommitted edits.
#include <iostream>

#include "cli/cmd/switch_summary.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/resolve_heads.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/timings/timings.hpp"

namespace vek::cli {

namespace {

// vek checkout --finish
Outcome finish_checkout(Repo& repo) {
  // If finishing fails, the spinner is destroyed on return without a closing line.
  auto spin = ui::spinner("Finishing the interrupted checkout\u2026");
  auto out = switching::finish_checkout(repo);
  if (!out) return std::unexpected(Report::from(out.error()));
  const CheckoutReport& report = out->report;
  ui::finish_spinner(std::move(spin), ui::success("Checkout finished") + ": " +
                                          written_summary(report.written, report.removed, out->carried.size()));
  // Notices may contain text from outside the program, such as file names, so control characters
  // are escaped.
  for (const std::string& note : report.notices)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " " << ui::escape_controls(note) << "\n";
  if (report.conflicted) std::cout << conflicts_line();
  return 0;
}

}  // namespace

Outcome checkout(const TextList& changes, bool discard, bool carry, bool finish) {
  auto open_phase = timings::start("checkout: open");
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  open_phase.finish();
  // Returns before the other arguments are read, so changes, discard and carry have no effect
  // together with finish.
  if (finish) return finish_checkout(*repo);
  // The workspace's cached state serves both the name's resolution and the target.
  repo::KeepCacheFile keep_cache(*repo);
  auto resolve_phase = timings::start("checkout: resolve");

  std::vector<Hash> heads;
  std::string label;
  if (!changes.empty()) {
    auto resolved = resolve_head_list(*repo, changes);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    heads = std::move(*resolved);
    // Joins the names with single spaces: "a" and "b" give the label "a b".
    for (const auto& c : changes) label += (label.empty() ? "" : " ") + c;
  } else {
    // Without names, the heads are those of the current bookmark, and its name serves as the
    // label.
    auto current = repo->current_bookmark_state();
    if (!current) return std::unexpected(Report::from(current.error()));
    heads = std::move(*current);
    label = repo->config.bookmark;
  }
  // The operation's name keeps the label as typed; only the text for the terminal is escaped.
  const std::string op_name = "vek checkout " + label;
  const std::string shown = ui::escape_controls(label);

  resolve_phase.finish();
  // Has to be read before the checkout starts, since a checkout that fails could change the answer
  // that checkout_failure is given.
  const bool interrupted = checkout_interrupted(*repo);
  auto spin = ui::spinner("Checking out " + shown + "\u2026");
  CarryOutcome out;
  // The carrying path takes no discard flag, so carry wins when both are set.
  if (carry) {
    auto carried = switching::merge_carry(*repo, heads, label, op_name);
    if (!carried) return std::unexpected(checkout_failure(*repo, carried.error(), interrupted));
    out = std::move(*carried);
  } else {
    auto call = timings::start("checkout: call");
    auto report = checkout::check_out(*repo, heads, discard, op_name);
    if (!report) return std::unexpected(checkout_failure(*repo, report.error(), interrupted));
    // Only the report is filled in here; the carried list stays empty and the summary below counts
    // 0 carried files.
    out.report = std::move(*report);
    call.finish();
  }
  // Bound after both branches have filled `out`, which must not be moved from while the lines
  // below still read the report.
  const CheckoutReport& report = out.report;
  ui::finish_spinner(std::move(spin), ui::success("Working copy") + " on " + ui::green_bold(shown) + ": " +
                                          written_summary(report.written, report.removed, out.carried.size()));
  for (const std::string& note : report.notices)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " " << ui::escape_controls(note) << "\n";
  if (report.conflicted) std::cout << conflicts_line();
  return 0;
}

}  // namespace vek::cli
