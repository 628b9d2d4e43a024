// The repository's entry points to the working-tree services: attribute rules, advisory path
// locks and the path filter of `filter.paths`.
#include "core/worktree/path_locks.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/working_tree.hpp"

namespace vek {

AttributeRules Repo::walk_working_tree() const { return repo::walk_working_tree(root, *fs_); }

Result<void> Repo::lock_path(std::string_view path) const { return repo::lock_path(root, repo_dir, path, *fs_); }

Result<void> Repo::unlock_path(std::string_view path) const { return repo::unlock_path(root, repo_dir, path, *fs_); }

bool Repo::is_path_locked(std::string_view path) const { return repo::is_path_locked(repo_dir, path, *fs_); }

bool Repo::path_in_filter(std::string_view path) const { return repo::path_in_filter(config.filter_paths, path); }

}  // namespace vek
