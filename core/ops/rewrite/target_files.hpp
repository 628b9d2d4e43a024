#pragma once
// Rendered files handed to the change builder as if they were working-copy files: the
// rewrites that rebuild a change from content (a head's split, a rebase) describe the files
// they want and let the builder find the tree operations and edits that lead there.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/worktree/scanned_entry.hpp"

namespace vek::rewrite {

// Sets the path filter aside for a build, so that what the target files lack counts as
// removed: a sparse workspace's filter says which files are on disk, not which a rebuilt
// change may keep.
class FilterAside {
 public:
  explicit FilterAside(Repo& repo) : repo_(repo), saved_(std::move(repo.config.filter_paths)) {
    repo.config.filter_paths.clear();
  }
  ~FilterAside() { repo_.config.filter_paths = std::move(saved_); }
  FilterAside(const FilterAside&) = delete;
  FilterAside& operator=(const FilterAside&) = delete;

 private:
  Repo& repo_;
  std::vector<std::string> saved_;
};

// One rendered file as a target entry: a text gives its bytes, an opaque file its (first)
// content. None for a directory. An opaque content that differs from `base`'s entry at the
// same path is read once to prove it is there: a change that names content nobody has would
// lose the file.
[[nodiscard]] Result<std::optional<ScannedEntry>> target_entry(Repo& repo, const std::string& path,
                                                              const MaterializedFile& file,
                                                              const MaterializedState& base);

// For every path of A or B: A's entry where `from_a` holds, else B's; a path the chosen map
// lacks is left out. `base` is the rendered state the builder starts from.
[[nodiscard]] Result<ScanMap> overlay_files(Repo& repo, const MaterializedState& a, const MaterializedState& b,
                                            const std::function<bool(std::string_view)>& from_a,
                                            const MaterializedState& base);

}  // namespace vek::rewrite
