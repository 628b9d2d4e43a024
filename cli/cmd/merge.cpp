// vek merge: the current bookmark takes on everything another bookmark holds.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/state.hpp"

namespace vek::cli {

Outcome merge(const Text& bookmark) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string other = ui::escape_controls(bookmark);
  const std::string current = ui::escape_controls(repo->config.bookmark);

  // The merge reads the cached state file for the heads, and its checkout again: checked once.
  repo::KeepCacheFile keep_cache(*repo);
  auto spin = ui::spinner("Merging " + other + "\u2026");
  auto out = switching::merge(*repo, bookmark);
  if (!out) return std::unexpected(Report::from(out.error()));
  if (!out->changed) {
    ui::finish_spinner(std::move(spin), ui::green(ui::glyph(ui::glyphs::kSuccess)) + " " +
                                            ui::dim(current + " already contains " + other));
    return 0;
  }
  ui::finish_spinner(std::move(spin),
                     ui::success("Merged") + " " + ui::green_bold(other) + " into " + ui::green_bold(current) +
                         ": now " + ui::count_noun(out->heads.size(), "head") +
                         ui::dim(out->updated ? "; working copy updated" : "; run vek checkout to update the working copy"));
  // A working copy the merge updated was just checked out: the checkout knows whether the
  // result is conflicted. Otherwise the snapshot's base says it.
  bool conflicted = out->conflicted;
  if (!out->updated) {
    auto snap = snapshot::snapshot_for(*repo, "vek merge");
    if (!snap) return std::unexpected(Report::from(snap.error()));
    conflicted = State::has_conflicts(snap->rendered);
  }
  if (conflicted)
    std::cout << "  " << ui::yellow(ui::glyph(ui::glyphs::kWarning)) << " "
              << ui::yellow("the result has conflicts; see vek status") << "\n";
  return 0;
}

}  // namespace vek::cli
