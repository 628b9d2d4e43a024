// vek gc: prunes unreachable objects older than the grace period and repacks into one pack.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/spinner.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome gc(bool now) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  ui::Spinner spinner = ui::spinner("Packing and pruning\u2026");
  // Inside a hook of another vek command, that command may hold the store for writing until
  // the hook returns: waiting for it would wait for ever, so the prune is tried once.
  const bool in_hook = std::getenv("VEK_EVENT") != nullptr;
  auto report = repo->gc(now, in_hook ? std::chrono::milliseconds(0) : std::chrono::milliseconds(kGcPruneWait));
  // On failure the spinner goes with this scope; on success its line is cleared before the report.
  if (!report) return std::unexpected(Report::from(report.error()));
  spinner.clear();
  std::string out;
  if (report->packed != 0) {
    double base = report->bytes_before == 0 ? 1.0 : static_cast<double>(report->bytes_before);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.0f", static_cast<double>(report->bytes_after) * 100.0 / base);
    out += "Packed " + ui::count_noun(report->packed, "object") + " into one pack: " +
           std::to_string(report->bytes_before) + " bytes -> " + std::to_string(report->bytes_after) + " bytes (" +
           percent + "%).\n";
  }
  if (report->temporaries != 0)
    out += "Removed " + ui::count_noun(report->temporaries, "temporary file") + " left by failed writes.\n";
  if (report->prune_skipped)
    out += "Pruning skipped: another vek command is writing objects; run `vek gc` again when it finishes";
  else
    out += ui::count_noun(report->reachable, "object") + " reachable; pruned " +
           ui::count_noun(report->pruned, "unreachable object") + " (" + std::to_string(report->pruned_bytes) + " bytes)";
  if (report->deferred != 0)
    out += "; " + ui::count_noun(report->deferred, "object") + " deferred by the grace period (use --now)";
  if (report->packs_merged != 0) out += "; merged " + ui::count_noun(report->packs_merged, "pack") + " into one";
  out += "; " + ui::count_noun(repo->store.pack_count(), "pack") + " present.\n";
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
