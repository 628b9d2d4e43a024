// vek squash: folds a change into another and names the new version.
#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/squash.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Both names are resolved before the spinner starts and before rewrite::squash runs, so a wrong
// name in either place ends the command with nothing folded.
Outcome squash(const Text& named, const Text& into) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto folded = history::resolve_change(*repo, named);
  if (!folded) return std::unexpected(Report::from(folded.error()));
  auto absorbing = history::resolve_change(*repo, into);
  if (!absorbing) return std::unexpected(Report::from(absorbing.error()));
  ui::Spinner spinner = ui::spinner("Squashing\u2026");
  auto done = rewrite::squash(*repo, *folded, *absorbing);
  if (!done) return std::unexpected(Report::from(done.error()));
  // The result carries the hash of the new version. Its change id and message are read from the
  // stored change, so the line shows the message as it stands after the fold.
  auto change = repo->store.load_change(done->id);
  if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
  const std::string line = ui::success("Squashed") + " into " + ui::cyan_bold(change->change_id.to_hex_prefix(8)) +
                           " " + ui::dim("#" + done->id.to_hex_prefix(12)) + "  " +
                           ui::bold(ui::escape_controls(ui::subject_line(change->message)));
  // The line is complete before the spinner is given up, and the warnings come only after that, so
  // they follow the result.
  ui::finish_spinner(std::move(spinner), line);
  print_rewrite_warnings(done->notes);
  return 0;
}

}  // namespace vek::cli
