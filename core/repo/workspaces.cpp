// Workspaces: further working copies of one repository, each a directory with a pointer file
// `.vek`, its own working-copy change in the view and its own files under `workspaces/<id>/`.
#include "core/repo/workspaces.hpp"

#include <set>

#include "core/repo/files.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/text.hpp"
#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

namespace vek {

namespace stdfs = std::filesystem;

namespace {

// A workspace directory is named by its id in hex: 32 digits for 16 bytes. Other names give none,
// which lets the listing skip unrelated entries.
std::optional<WorkspaceId> id_from_name(std::string_view name) {
  if (name.size() != 32) return std::nullopt;
  auto bytes = hex::decode(name);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  WorkspaceId id;
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

}  // namespace

// None when the file cannot be read, whatever the reason.
std::optional<std::string> Repo::workspace_path(const WorkspaceId& id) const {
  auto text = repo::read_file(workspace_dir(repo_dir, id) / "path");
  if (!text) return std::nullopt;
  return std::string(repo::trim(*text));
}

Result<std::vector<WorkspaceInfo>> Repo::list_workspaces() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const View& view = cur->second.view;
  // Merges the workspaces the view names with those that only have a directory; the set removes
  // duplicates and fixes the order of the result.
  std::set<WorkspaceId> ids;
  for (const auto& [id, change] : view.workspaces) ids.insert(id);
  // A directory that cannot be listed is passed over, leaving the workspaces of the view.
  if (auto entries = fs_->list_dir(repo_dir / "workspaces")) {
    for (const auto& e : *entries) {
      auto id = id_from_name(e.name);
      if (!id) continue;
      std::error_code ec;
      if (stdfs::exists(repo_dir / "workspaces" / e.name / "path", ec)) ids.insert(*id);
    }
  }
  std::vector<WorkspaceInfo> out;
  for (const WorkspaceId& id : ids) {
    WorkspaceInfo info;
    info.id = id;
    info.current = id == workspace_id;
    // The open workspace knows its own root, so its `path` file is not consulted.
    if (info.current) info.path = utf8::lossy(root.string());
    else info.path = workspace_path(id).value_or(std::string(kUnknownWorkspacePath));
    if (auto it = view.workspaces.find(id); it != view.workspaces.end()) info.change = it->second;
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> Repo::forget_workspace(const WorkspaceId& id) {
  if (id == workspace_id) return fail_msg("cannot forget the workspace you are in");
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  View view = cur->second.view;
  const bool named = view.workspaces.erase(id) > 0;
  const std::string short_id = id.to_hex().substr(0, 8);
  // Either trace is enough: an entry in the view or a readable `path` file.
  if (!named && !workspace_path(id)) return fail_msg("no workspace " + short_id);
  // Recorded before the files go, so a failure here leaves the workspace whole. Undoing this
  // operation later restores the view's entry but not the directory, and the workspace is then
  // listed with the unknown-path text.
  if (auto rec = record_op(cur->first, "vek workspace forget " + short_id, std::move(view)); !rec)
    return std::unexpected(std::move(rec.error()));
  std::error_code ec;
  stdfs::remove_all(workspace_dir(repo_dir, id), ec);  // what is left only costs disk space
  return {};
}

}  // namespace vek
