#pragma once
// Naming a workspace on the command line: by a prefix of its id or by its directory.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ops/workspace/workspaces.hpp"

namespace vek::cli {

// The id's hex text begins with `text`, or, when `canonical` is given, the workspace's
// recorded path is that path (compared component by component).
bool workspace_matches(std::string_view text, const std::optional<std::filesystem::path>& canonical,
                       const WorkspaceInfo& workspace);

// The listed workspaces that `workspace_matches`, in list order.
std::vector<WorkspaceInfo> matching_workspaces(const std::vector<WorkspaceInfo>& listed, std::string_view text,
                                               const std::optional<std::filesystem::path>& canonical);

}  // namespace vek::cli
