#pragma once
// The walks of a workspace's working copy that share one walker configuration: the
// attribute rules of the whole tree, and the entry filter that keeps nested repositories
// out of the parallel walks.
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/worktree/attributes.hpp"
#include "core/worktree/walk.hpp"

namespace vek {

namespace repo {

// The attribute rules of every ".vekattributes" of the working copy at `root`. The root's
// own file counts even when an ignore file lists it; unreadable files and walk errors are
// passed over. Nested repositories are walked into.
AttributeRules walk_working_tree(const std::filesystem::path& root, fs::FileSystem& fs = fs::posix());

// What walk_working_tree gives for `paths` (relative to the root), from the attribute files of
// the root and of the directories above those paths only: a file's rules never reach outside
// its own directory, so the rest of the tree need not be walked.
AttributeRules walk_working_tree_above(const std::filesystem::path& root, std::span<const std::string> paths,
                                       fs::FileSystem& fs = fs::posix());

// The nested repositories a parallel walk met, in the order it met them.
struct NestedRepositories {
  std::mutex mutex;
  std::vector<std::filesystem::path> paths;
};

// The entry filter of the parallel walks: drops ".vek" entries, and directories below the
// root that hold ".vek" or ".git" (tested following links, so a dangling link does not
// count), recording those in `nested`.
bool skip_nested_repositories(NestedRepositories& nested, const WalkEntry& entry);

// The settings of the parallel walks of the working copy at `root`: ".vek" entries are
// dropped, and directories below the root that hold ".vek" or ".git" are recorded in `nested`
// and not walked into, as skip_nested_repositories does, except that such a directory is
// still yielded itself (visitors that pass over directories see no difference).
WalkSettings nested_aware_settings(const std::filesystem::path& root, NestedRepositories& nested,
                                   fs::FileSystem& fs = fs::posix());

// The path filter of `filter.paths`: an empty list admits everything; an entry E admits E
// itself and the paths below it ("src" admits "src/a" but not "srcx/a").
bool path_in_filter(std::span<const std::string> filter, std::string_view path);

}  // namespace repo

namespace inspect {

// True when `path` equals a named path, or lies below one (trailing "/" of a named path are
// ignored for that second test: "docs/" matches "docs/a.txt" but not "docs").
bool path_matches_any(std::span<const std::string> named, std::string_view path);

}  // namespace inspect

}  // namespace vek
