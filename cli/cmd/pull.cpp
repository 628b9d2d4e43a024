// vek pull [REMOTE]: fetch, then the current bookmark takes the remote's heads too; a clean
// working copy on the old heads moves with it.
#include <iostream>

#include "cli/cmd/sync_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/transfer_spinner.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek::cli {

// Pulls from the named remote into the current bookmark, then reports in one of three ways: a JSON
// object, an up-to-date line, or the new head count with a conflict warning if needed. The spinner
// runs during the transfer and is cleared or finished before anything else is printed. Conflicts
// are read from a snapshot taken after the pull, so they describe the resulting state. An error
// from that snapshot makes the command fail although the pull has already been done.
Outcome pull(const OptText& remote, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string name = remote.value_or("origin");
  // The escaped copies are for the terminal only; the pull, the hints and the JSON use the raw
  // names.
  const std::string shown = ui::escape_controls(name);
  const std::string bookmark = ui::escape_controls(repo->config.bookmark);
  TransferSpinner spinner("Pulling from " + shown + "\u2026");
  auto out = sync::pull(*repo, name);
  if (!out) return std::unexpected(Report::from(out.error()));
  if (json) {
    spinner.clear();
    print_sync_warnings(out->warnings);
    // Taken even when nothing changed, because the conflicted field is part of every JSON answer.
    auto snap = snapshot::snapshot_for(*repo, "vek pull");
    if (!snap) return std::unexpected(Report::from(snap.error()));
    std::cout << json_object({{"remote", json_string(name)},
                              {"bookmark", json_string(repo->config.bookmark)},
                              {"heads", json_hashes(out->heads)},
                              {"changed", json_bool(out->changed)},
                              {"checked_out", json_bool(out->checked_out)},
                              {"conflicted", json_bool(State::has_conflicts(snap->rendered))}})
              << '\n';
    return 0;
  }
  // The text form stops here without a snapshot, so conflicts already present are not mentioned.
  if (!out->changed) {
    spinner.finish(ui::green(ui::glyph(ui::glyphs::kSuccess)) + " " +
                   ui::dim(bookmark + " is up to date with " + shown + "."));
    print_sync_warnings(out->warnings);
    print_behind_hints(*repo, name);
    return 0;
  }
  spinner.finish(ui::success("Pulled:") + " " + ui::green_bold(bookmark) + " now has " +
                 ui::count_noun(out->heads.size(), "head") +
                 ui::dim(out->checked_out ? "; working copy updated" : "; run vek checkout to update the working copy"));
  print_sync_warnings(out->warnings);
  auto snap = snapshot::snapshot_plain(*repo, "vek pull");
  if (!snap) return std::unexpected(Report::from(snap.error()));
  if (State::has_conflicts(snap->rendered))
    std::cout << "  " << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << ' '
              << ui::yellow("the result has conflicts; see vek status") << '\n';
  print_behind_hints(*repo, name);
  return 0;
}

}  // namespace vek::cli
