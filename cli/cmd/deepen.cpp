// vek deepen: fetches more levels of history below a shallow clone's boundary.
#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"

namespace vek::cli {

Outcome deepen(const Text& remote, std::uint32_t depth) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (!repo::is_shallow(*repo)) {
    // A complete history has nothing below it: no remote is contacted.
    std::cout << ui::dim("This repository is not shallow; nothing to deepen.") << "\n";
    return 0;
  }
  ui::Spinner spinner = ui::spinner("Fetching " + std::to_string(depth) + " more levels from " + remote + "\u2026");
  auto added = sync::deepen(*repo, remote, depth);
  // On failure the spinner goes with this scope.
  if (!added) return std::unexpected(Report::from(added.error()));
  const std::string rest = repo::is_shallow(*repo) ? std::string("still shallow") : ui::green("history is now complete");
  ui::finish_spinner(std::move(spinner), ui::green("Deepened by") + " " + ui::count_noun(*added, "change") + "; " + rest);
  return 0;
}

}  // namespace vek::cli
