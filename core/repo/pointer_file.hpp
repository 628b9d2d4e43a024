#pragma once
// The `.vek` file at the root of a secondary workspace: which repository it belongs to and
// which workspace it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"

namespace vek::workspace {

struct PointerFile {
  std::filesystem::path vekdir;  // as written; may be empty
  WorkspaceId id;
};

// "vekdir: {path}" and "workspace: {32 hex}" lines, in any order; nothing unless both are there.
std::optional<PointerFile> parse_pointer_file(std::string_view text);

// The file's text as a new workspace writes it.
std::string format_pointer_file(const std::filesystem::path& vekdir, const WorkspaceId& id);

// The text of the workspace's `path` file under the repository's `workspaces/<id>/`: its root.
std::string format_path_file(const std::filesystem::path& root);

}  // namespace vek::workspace
