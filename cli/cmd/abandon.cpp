// vek abandon: drops a change; the changes above it are rewritten without it.
#include <iostream>

#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Resolves the spec to a hash, rewrites history without that change and prints a summary followed
// by the rewrite's notes. Each failure returns a Report before anything is printed.
Outcome abandon(const Text& spec) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto hash = history::resolve_change(*repo, spec);
  if (!hash) return std::unexpected(Report::from(hash.error()));
  // Loaded before the rewrite, because the summary needs the change id of the abandoned change. A
  // change that cannot be loaded thus stops the command with history untouched.
  auto change = repo->store.load_change(*hash);
  if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
  auto notes = rewrite::abandon(*repo, *hash);
  if (!notes) return std::unexpected(Report::from(notes.error()));
  std::cout << rewrite_summary("Abandoned", change->change_id, *hash,
                               ui::dim("its content remains on disk as uncommitted work if the working copy sat on it"))
            << "\n";
  print_rewrite_notes(*notes);
  return 0;
}

}  // namespace vek::cli
