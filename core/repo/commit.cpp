// Commit: the working copy, or a chosen part of it, becomes a new change on the current
// bookmark, and the working copy's base moves onto it, in one recorded operation.
#include "core/repo/commit.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/snapshot.hpp"

namespace vek {

Result<Hash> Repo::commit(std::string_view message, std::span<const Hash> depends_on,
                          const CommitSelection& selection) {
  auto lock = lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto taken = snapshot("vek commit", true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  WorkingCopySnapshot& s = *taken;
  return commit::record(*this, {s.change, s.path_changes, s.base, s.rendered, s.extra_deps, s.touches_conflict != 0},
                        message, depends_on, selection);
}

}  // namespace vek
