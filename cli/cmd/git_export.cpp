// vek git export: writes the current bookmark's history into a Git repository as commits.
#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/git/export.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome git_export(const Path& git_dir, const OptText& branch) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  ui::Spinner spinner = ui::spinner("Exporting to Git\u2026");
  auto summary = branch ? git::export_to_git(*repo, git_dir, *branch) : git::git_export(*repo, git_dir);
  // On failure the spinner goes with this scope.
  if (!summary) return std::unexpected(Report::from(summary.error()));
  spinner.clear();
  std::cout << ui::success("Exported") << ' ' << ui::count_noun(summary->exported, "new state") << " to "
            << ui::bold_path(git_dir) << " as branch " << ui::green_bold(summary->branch) << ' '
            << ui::dim("(currently " + ui::count_noun(summary->heads, "head") + "; " +
                       std::to_string(summary->already_exported) + " already exported)")
            << '\n';
  return 0;
}

}  // namespace vek::cli
