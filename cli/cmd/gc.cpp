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
#include "cli/ui/style.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {
constexpr std::size_t kMissingShown = 5;
}

Outcome gc(bool now) {
  // A pack left aside is what gc mends first, and says so.
  auto repo = open_repo(false);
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
  if (report->indexes_rebuilt != 0) {
    out += "Rebuilt " + ui::count_noun(report->indexes_rebuilt, "damaged pack index") + " from " +
           (report->indexes_rebuilt == 1 ? "its pack" : "their packs");
    if (report->unreadable_bytes != 0)
      out += "; " + ui::count_noun(report->unreadable_bytes, "byte") + " of damaged records could not be read";
    out += ".\n";
  }
  if (report->temporaries != 0)
    out += "Removed " + ui::count_noun(report->temporaries, "temporary file") + " left by failed writes.\n";
  if (report->prune_skipped)
    out += "Pruning skipped: another vek command is writing objects; run `vek gc` again when it finishes";
  else if (report->prune_held_back)
    out += ui::count_noun(report->reachable, "object") + " reachable; nothing pruned while objects are missing";
  else
    out += ui::count_noun(report->reachable, "object") + " reachable; pruned " +
           ui::count_noun(report->pruned, "unreachable object") + " (" + std::to_string(report->pruned_bytes) + " bytes)";
  if (report->deferred != 0)
    out += "; " + ui::count_noun(report->deferred, "object") + " deferred by the grace period (use --now)";
  if (report->packs_merged != 0) out += "; merged " + ui::count_noun(report->packs_merged, "pack") + " into one";
  out += "; " + ui::count_noun(repo->store.pack_count(), "pack") + " present.\n";
  std::cout << out;
  if (!report->missing.empty()) {
    // Kept in the count as reachable, but not there to keep: never passed over in silence.
    std::string listed;
    for (std::size_t i = 0; i < report->missing.size() && i < kMissingShown; ++i)
      listed += (i ? ", #" : "#") + report->missing[i].to_hex_prefix(12);
    if (report->missing.size() > kMissingShown) listed += ", \u2026";
    std::cerr << ui::yellow("warning:") << " " << ui::count_noun(report->missing.size(), "object")
              << " that the repository still names " << (report->missing.size() == 1 ? "is" : "are")
              << " missing (" << listed << "); `vek fsck` tells what needs them, and `vek fsck --repair` fetches "
              << (report->missing.size() == 1 ? "it" : "them") << " from a remote that has "
              << (report->missing.size() == 1 ? "it" : "them") << "\n";
  }
  return 0;
}

}  // namespace vek::cli
