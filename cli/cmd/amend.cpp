// vek amend: folds the working copy's edits (and a new message) into the change it sits on,
// or with --into into an earlier change, rewriting the changes above it.
#include <iostream>

#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome amend(const OptText& message, const OptText& into) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  Hash id;
  std::vector<std::string> notes;
  if (into) {
    auto target = history::resolve_change(*repo, *into);
    if (!target) return std::unexpected(Report::from(target.error()));
    auto amended = rewrite::amend_into(*repo, *target, message);
    if (!amended) return std::unexpected(Report::from(amended.error()));
    id = amended->id;
    notes = std::move(amended->notes);
  } else {
    auto amended = rewrite::amend(*repo, message);
    if (!amended) return std::unexpected(Report::from(amended.error()));
    id = *amended;
  }
  auto change = repo->store.load_change(id);
  if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
  std::cout << rewrite_summary("Amended", change->change_id, id,
                               ui::bold(ui::escape_controls(ui::subject_line(change->message))))
            << "\n";
  print_rewrite_notes(notes);
  return 0;
}

}  // namespace vek::cli
