// Commit: the working copy, or a chosen part of it, becomes a new change on the current
// bookmark, and the working copy's base moves onto it, in one recorded operation.
#include "core/ops/commit/commit.hpp"

#include <unordered_set>

#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/util/give_back.hpp"

namespace vek {

bool commit::is_large(const Change& change) { return change.edits.size() + change.tree_ops.size() >= kLargeChangeItems; }

void commit::give_back_if_large(const Change& change) {
  if (is_large(change)) util::give_back_freed_memory();
}

Result<commit::Committed> commit::commit(Repo& repo, std::string_view message, std::span<const Hash> depends_on,
                            const CommitSelection& selection) {
  auto lock = repo.lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The files unchanged since the snapshot that recorded the working-copy change: a snapshot
  // now would record nothing and give that change and its paths again.
  if (repo.config.filter_paths.empty()) {
    if (auto proven = snapshot_record::prove(repo)) {
      // Nothing asks for the manifest the proof read until the refresh at the end, which reads
      // the file a block at a time: kept, a large tree's rows and mapped text sat beside
      // everything the commit loads and writes.
      repo.manifest_cache.reset();
      auto recalled = snapshot_record::recall(repo, proven->change, "commit: recorded snapshot", false, true);
      if (!recalled) return std::unexpected(std::move(recalled.error()));
      if (*recalled) {
        snapshot_record::Recalled& r = **recalled;
        return commit::record(repo, {proven->change, proven->record.path_changes, r.base, r.rendered, {}, false},
                              message, depends_on, selection);
      }
    }
  }
  // The change goes to the store whole: the texts of new files need not be held together.
  auto taken = selection.kind == CommitSelection::Kind::Hunks ? snapshot::snapshot(repo, "vek commit", true)
                                                              : snapshot::snapshot_storing(repo, "vek commit");
  if (!taken) return std::unexpected(std::move(taken.error()));
  WorkingCopySnapshot& s = *taken;
  // A large build (a first commit's) freed far more than the rest of the commit holds at once:
  // its pages go back rather than stay counted beside the memory the commit takes afresh.
  commit::give_back_if_large(s.change);
  return commit::record(repo, {s.change, s.path_changes, s.base, s.rendered, s.extra_deps, s.touches_conflict != 0},
                        message, depends_on, selection);
}

}  // namespace vek
