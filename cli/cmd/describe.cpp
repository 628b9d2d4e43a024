// vek describe -m: gives a change (by default the newest head under the working copy) a new
// message; the changes above it are rewritten onto the new version.
#include <iostream>

#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// The head under the working copy to describe; with several, the newest, said so.
std::expected<Hash, Report> default_change(Repo& repo) {
  auto snap = snapshot::snapshot_for(repo, "vek");
  if (!snap) return std::unexpected(Report::from(snap.error()));
  std::vector<Hash> heads = snap->base.heads_of(snap->change.deps);
  std::sort(heads.begin(), heads.end());
  if (heads.empty()) return std::unexpected(Report::msg("the working copy sits on no change yet"));
  if (heads.size() == 1) return heads.front();
  // By (wall, logical, hash), greatest first; a head the state lacks ranks below the others,
  // the last of several such winning.
  std::optional<Hash> best;
  const ChangeMeta* best_meta = nullptr;
  for (const Hash& h : heads) {
    const ChangeMeta* m = snap->base.change(h);
    if (!best) {
      best = h;
      best_meta = m;
      continue;
    }
    if (!m) {
      if (!best_meta) best = h;
      continue;
    }
    if (!best_meta || std::tie(m->wall, m->logical, h) > std::tie(best_meta->wall, best_meta->logical, *best)) {
      best = h;
      best_meta = m;
    }
  }
  auto chosen = repo.store.load_change(*best);
  if (!chosen) return std::unexpected(Report::from(Error::from_store(std::move(chosen.error()))));
  std::cout << "Defaulting to " << chosen->change_id.to_hex_prefix(8) << " #" << best->to_hex_prefix(12)
            << " (most recent of the " << heads.size() << " heads under the working copy)\n";
  return *best;
}

}  // namespace

Outcome describe(const Text& message, const OptText& spec) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  Hash target;
  if (spec) {
    auto h = history::resolve_change(*repo, *spec);
    if (!h) return std::unexpected(Report::from(h.error()));
    target = *h;
  } else {
    auto h = default_change(*repo);
    if (!h) return std::unexpected(std::move(h.error()));
    target = *h;
  }
  auto id = rewrite::describe(*repo, target, message);
  if (!id) return std::unexpected(Report::from(id.error()));
  auto change = repo->store.load_change(*id);
  if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
  std::cout << rewrite_summary("Described", change->change_id, *id,
                               ui::bold(ui::escape_controls(ui::subject_line(message))))
            << "\n";
  return 0;
}

}  // namespace vek::cli
