// vek workspace forget: stops tracking a workspace named by an id prefix or its directory;
// its files stay on disk.
#include <filesystem>
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "cli/workspace.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome workspace_forget(const Text& workspace) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto listed = workspace::list_workspaces(*repo);
  if (!listed) return std::unexpected(Report::from(listed.error()));
  // A text that names no existing path is tried as an id prefix only.
  std::optional<std::filesystem::path> canonical;
  std::error_code ec;
  if (!workspace.empty()) {
    auto resolved = std::filesystem::canonical(workspace, ec);
    if (!ec) canonical = std::move(resolved);
  }
  auto matching = matching_workspaces(*listed, workspace, canonical);
  if (matching.empty()) return fail("no workspace matches " + workspace);
  if (matching.size() > 1) return fail(workspace + " is ambiguous");
  const WorkspaceInfo& chosen = matching.front();
  if (auto forgot = workspace::forget_workspace(*repo, chosen.id); !forgot)
    return std::unexpected(Report::from(forgot.error()));
  std::cout << ui::success("Forgot") << " workspace " << ui::cyan_bold(chosen.id.to_hex_prefix(8)) << " at "
            << ui::bold(ui::escape_path(utf8::lossy(chosen.path))) << "; its files were left in place.\n";
  return 0;
}

}  // namespace vek::cli
