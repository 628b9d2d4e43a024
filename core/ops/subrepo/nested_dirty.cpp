// Whether a nested repository has uncommitted changes, asked of the repository itself or of
// `git`.
#include <sys/stat.h>

#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/repo/repo.hpp"

namespace vek::subrepo {

namespace {

bool has_vek_dir(const std::filesystem::path& dir) { return fs::posix().stat(dir / ".vek").has_value(); }

}  // namespace

Result<bool> git_status_dirty(const std::filesystem::path& dir, const OpenOptions& options) {
  if (has_vek_dir(dir)) {
    auto repo = Repo::open(dir, fs::posix(), options);
    if (!repo) return std::unexpected(std::move(repo.error()));
    auto snap = snapshot::snapshot(*repo, "vek submodule", true);
    if (!snap) return std::unexpected(std::move(snap.error()));
    // The test commit uses to answer that there is nothing to commit.
    return !snap->change.tree_ops.empty() || !snap->change.edits.empty();
  }
  auto out = run_git(dir, {"status", "--porcelain"});
  if (!out) return std::unexpected(std::move(out.error()));
  return !out->empty();
}

}  // namespace vek::subrepo
