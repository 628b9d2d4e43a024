// vek sparse: shows the sparse filter (`filter.paths`), or sets it and checks the current
// bookmark out again under it.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/checkout_journal.hpp"

namespace vek::cli {

namespace {

Outcome show_filter(const Repo& repo) {
  const auto& paths = repo.config.filter_paths;
  if (paths.empty()) {
    std::cout << "No sparse filter: the whole tree is materialized.\n";
    return 0;
  }
  std::string out = ui::bold_underlined("Sparse filter") + "\n";
  for (const auto& p : paths) out += "  " + ui::bold(ui::escape_path(p)) + "\n";
  std::cout << out;
  return 0;
}

}  // namespace

Outcome sparse(const TextList& paths) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (paths.empty()) return show_filter(*repo);

  // An interrupted checkout is finished first, by its own command: the filter is never changed
  // over half-written files.
  if (auto interrupted = repo::refuse_interrupted_checkout(*repo); !interrupted)
    return std::unexpected(Report::from(interrupted.error()));

  std::string joined;
  for (const auto& p : paths) {
    if (!joined.empty()) joined += ",";
    joined += p;
  }
  // The checkout takes the filter on in memory once it knows the working copy's edits; it is
  // written to the configuration only once the working copy has been checked out under it: a
  // failed checkout leaves the old filter, which still describes the files on disk.
  auto heads = repo->current_bookmark_state();
  if (!heads) return std::unexpected(Report::from(heads.error()));
  auto spin = ui::spinner("Re-checking out with the new filter\u2026");
  checkout::JournalExtras extras;
  extras.filter = joined;
  // The checkout's look at the files decides: files that still match the manifest hold nothing
  // uncommitted, conflicted or not, and only otherwise is the snapshot taken. A conflicted file
  // edited with its markers kept records no edit, yet holds the user's work: any changed path
  // refuses, or the checkout would write over it.
  extras.refuse_changes = "the working copy has changes; commit them before changing the sparse filter";
  auto report = checkout::check_out_journaled(*repo, *heads, true, "vek sparse (checkout)", {}, extras);
  if (!report) return std::unexpected(Report::from(report.error()));
  if (auto saved = repo->save_config(); !saved) return std::unexpected(Report::from(saved.error()));
  // A filter of no paths (`vek sparse ""`) is no filter: the whole tree again.
  const std::string what = repo->config.filter_paths.empty()
                               ? ui::green("Sparse filter cleared")
                               : ui::green("Sparse filter set to") + " " + ui::bold(ui::escape_controls(joined));
  ui::finish_spinner(std::move(spin), what + ": " + ui::count_noun(report->written, "file") + " written, " +
                                          std::to_string(report->removed) + " removed");
  for (const auto& note : report->notices)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " " << ui::escape_controls(note) << "\n";
  return 0;
}

}  // namespace vek::cli
