#pragma once
// One entry of the workspace list: several working copies share one repository.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek {

class Repo;

struct WorkspaceInfo {
  std::string path;           // its root, or "(unknown)" when its path file cannot be read
  WorkspaceId id;
  std::optional<Hash> change;  // its working-copy change in the current view
  bool current = false;        // the workspace the repository was opened in
  bool operator==(const WorkspaceInfo&) const = default;
};

inline constexpr std::string_view kUnknownWorkspacePath = "(unknown)";

namespace workspace {

// The trimmed text of the workspace's `path` file; none when it cannot be read.
std::optional<std::string> workspace_path(const Repo& repo, const WorkspaceId& id);
// Every workspace the view names or that has a `path` file, ordered by id.
[[nodiscard]] Result<std::vector<WorkspaceInfo>> list_workspaces(Repo& repo);
// Drops the workspace from the view and deletes its directory under `workspaces/`; its
// working copy and pointer file stay on disk.
[[nodiscard]] Result<void> forget_workspace(Repo& repo, const WorkspaceId& id);
// A new workspace at `target` (absent or an empty directory, outside this working copy) on
// the current bookmark, with the given heads or the bookmark's checked out; the new
// workspace opened. A failure leaves what was done before it (forget removes it).
[[nodiscard]] Result<Repo> add_workspace(Repo& repo, const std::filesystem::path& target,
                                         const std::optional<std::vector<Hash>>& heads);

}  // namespace workspace

}  // namespace vek
