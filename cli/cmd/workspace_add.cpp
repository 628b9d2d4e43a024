// vek workspace add: a further working copy of this repository at PATH, on the current
// bookmark, with the named changes' state (or the bookmark's) checked out.
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/workspace/workspaces.hpp"

namespace vek::cli {

Outcome workspace_add(const Path& path, const TextList& changes) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  std::optional<std::vector<Hash>> heads;
  if (!changes.empty()) {
    heads.emplace();
    // Each specifier's heads in argument order; the core copes with repeats.
    for (const auto& spec : changes) {
      auto resolved = history::resolve_heads(*repo, spec);
      if (!resolved) return std::unexpected(Report::from(resolved.error()));
      heads->insert(heads->end(), resolved->begin(), resolved->end());
    }
  }
  ui::Spinner spinner =
      ui::spinner("Creating workspace at " + ui::escape_path(utf8::lossy(path.native())) + "\u2026");
  auto added = workspace::add_workspace(*repo, path, heads);
  // On failure the spinner goes with this scope.
  if (!added) return std::unexpected(Report::from(added.error()));
  ui::finish_spinner(std::move(spinner), ui::success("Workspace created at") + " " + ui::bold_path(added->root) +
                                             " (workspace " +
                                             ui::cyan_bold(added->workspace_id.to_hex_prefix(8)) + ")");
  return 0;
}

}  // namespace vek::cli
