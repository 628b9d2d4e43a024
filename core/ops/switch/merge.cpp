// Merging another bookmark into the current one: the current bookmark gets the heads of
// everything both hold. No merge change is made; where both lines of history edit the same
// lines the merged state has conflicts, which the working copy shows with markers.
#include "core/objects/fields.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/util/parallel.hpp"
#include "core/util/quote.hpp"

namespace vek {

Result<MergeOutcome> switching::merge(Repo& repo, std::string_view name) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto cur, repo.current_op());
  const View& view = cur.second.view;
  // Refused even when the current bookmark has no entry yet.
  if (name == repo.config.bookmark) return fail_msg(shown_name(name) + " is the current bookmark");
  auto other = view.bookmarks.find(std::string(name));
  if (other == view.bookmarks.end()) return fail_msg("no bookmark " + shown_name(name));

  auto other_heads = repo.store.get_state(other->second);
  if (!other_heads) return std::unexpected(Error::from_store(std::move(other_heads.error())));
  VEK_TRY(auto current_heads, repo.read_bookmark_state(view.bookmarks, repo.config.bookmark));

  std::vector<Hash> both = current_heads;
  both.insert(both.end(), other_heads->begin(), other_heads->end());
  VEK_TRY(auto merged, repo.reduce_to_heads(both));

  MergeOutcome out;
  out.heads = merged;
  std::vector<Hash> before = hash::sorted_unique(current_heads);
  if (merged == before) return out;

  // The working copy's files are looked at while the operation is recorded: the look reads
  // only the files and the manifest and writes nothing, and the recording's syncs would
  // otherwise keep it waiting. Failures are reported in the order of the two steps.
  Result<void> recording;
  Result<bool> files_clean = false;
  util::parallel_invoke(
      [&]() {
        recording = [&]() -> Result<void> {
          // The new state waits in a batch for the operation naming it: the two are written and
          // synced side by side, both before the head moves, not one after the other.
          auto batch = repo.store.begin_batch();
          auto state_hash = repo.store.put_state(merged);
          if (!state_hash) return std::unexpected(Error::from_store(std::move(state_hash.error())));
          View next = view;
          next.bookmarks.insert_or_assign(repo.config.bookmark, *state_hash);
          VEK_TRY(auto recorded, repo.record_op(cur.first, "vek merge " + std::string(name), std::move(next)));
          (void)recorded;
          if (auto flushed = batch.finish(); !flushed) return std::unexpected(Error::from_store(std::move(flushed.error())));
          return {};
        }();
      },
      // A bare repository has no working copy to follow the bookmark.
      [&] {
        if (!repo.bare) files_clean = snapshot::files_unchanged(repo);
      });
  if (!recording) return std::unexpected(std::move(recording.error()));
  out.changed = true;
  if (repo.bare) return out;

  // The working copy follows only when nothing uncommitted would be in the way. Files that
  // still match the manifest hold nothing uncommitted: only otherwise is the snapshot taken.
  VEK_TRY(bool clean, std::move(files_clean));
  if (!clean) {
    VEK_TRY(auto snap, snapshot::snapshot_for(repo, "vek merge"));
    // A conflicted file edited with its markers kept is a changed path without an edit.
    clean = snap.change.edits.empty() && snap.change.tree_ops.empty() && snap.path_changes.empty();
  }
  if (clean) {
    VEK_TRY(auto report, checkout::check_out(repo, merged, false, "vek merge (checkout)"));
    out.updated = true;
    out.conflicted = report.conflicted;
  }
  return out;
}

}  // namespace vek
