// The workspace's manifest as a member of the repository: its file lies in the workspace's
// directory and its last read is cached in the handle. The format lives in
// core/worktree/manifest.cpp.
#include "core/worktree/manifest.hpp"

#include "core/repo/repo.hpp"

namespace vek {

ManifestFile Repo::manifest_file() {
  return ManifestFile{file_system(), workspace_dir(repo_dir, workspace_id), manifest_cache};
}

std::filesystem::path Repo::manifest_path() const { return workspace_dir(repo_dir, workspace_id) / "manifest"; }

Result<std::optional<Manifest>> Repo::read_manifest() { return manifest::read_file(manifest_file()); }

Result<std::optional<ScanManifest>> Repo::read_manifest_for_scan() {
  std::optional<IndexedManifest> indexed = std::exchange(manifest_index, std::nullopt);
  return manifest::read_for_scan(manifest_file(), std::move(indexed));
}

Result<void> Repo::write_manifest(bool conflicted, bool uncommitted, const ScanMap& scan,
                                  const std::map<std::string, Hash>& content_hashes) {
  return manifest::write_scan(manifest_file(), root, conflicted, uncommitted, scan, content_hashes);
}

Result<void> Repo::write_manifest_lines(bool conflicted, bool uncommitted, std::size_t count,
                                        const std::function<ManifestLine(std::size_t)>& line,
                                        const ManifestWriteOptions& options) {
  return manifest::write_lines(manifest_file(), root, conflicted, uncommitted, count, line, options);
}

void Repo::forget_manifest_of(const WorkspaceId& id) {
  if (id == workspace_id) {
    manifest_cache.reset();
    manifest_index.reset();
  }
  (void)fs_->remove_file(workspace_dir(repo_dir, id) / "manifest");
}

void Repo::forget_manifest() { forget_manifest_of(workspace_id); }

}  // namespace vek
