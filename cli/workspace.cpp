/*
 * Picks out the listed workspaces that a command-line argument names; none or several may match,
 * and the caller gets them all to decide.
 */
#include "cli/workspace.hpp"

namespace vek::cli {

bool workspace_matches(std::string_view text, const std::optional<std::filesystem::path>& canonical,
                       const WorkspaceInfo& workspace) {
  if (workspace.id.matches_prefix(text)) return true;
  // Compares the paths as text, not as places on disk, so the recorded path must already be in the
  // same form as `canonical`.
  return canonical && std::filesystem::path(workspace.path) == *canonical;
}

std::vector<WorkspaceInfo> matching_workspaces(const std::vector<WorkspaceInfo>& listed, std::string_view text,
                                               const std::optional<std::filesystem::path>& canonical) {
  std::vector<WorkspaceInfo> out;
  for (const WorkspaceInfo& w : listed)
    if (workspace_matches(text, canonical, w)) out.push_back(w);
  return out;
}

}  // namespace vek::cli
