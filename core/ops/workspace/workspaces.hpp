#pragma once
// One entry of the workspace list: several working copies share one repository.
#include <optional>
#include <string>

#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"

namespace vek {

struct WorkspaceInfo {
  std::string path;           // its root, or "(unknown)" when its path file cannot be read
  WorkspaceId id;
  std::optional<Hash> change;  // its working-copy change in the current view
  bool current = false;        // the workspace the repository was opened in
  bool operator==(const WorkspaceInfo&) const = default;
};

inline constexpr std::string_view kUnknownWorkspacePath = "(unknown)";

}  // namespace vek
