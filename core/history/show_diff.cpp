// The edits of one change as text and as per-file records, against the state just before it;
// and the working copy's, against its base.
#include "core/objects/fields.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/snapshot.hpp"
#include "core/snapshot/diff_records.hpp"
#include "core/snapshot/render_change.hpp"
#include "core/state/materialize.hpp"

namespace vek {

Result<std::string> Repo::show(const Hash& hash) { return diff_text(hash); }

// Without a change, the working copy is snapshotted first, so that what is shown is the files
// as they are now rather than as last recorded.
Result<std::string> Repo::diff_text(const std::optional<Hash>& hash) {
  if (!hash) {
    VEK_TRY(auto snap, snapshot_for("vek diff"));
    return snapshot::file_changes(snap.change, snap.base, *snap.rendered.entries);
  }
  auto change = store.load_change(*hash);
  if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
  VEK_TRY(auto states, diff_states(*change));
  return snapshot::file_changes(*change, states.first, *states.second.entries);
}

Result<std::vector<snapshot::FileDiff>> Repo::diff(const std::optional<Hash>& hash) {
  if (!hash) {
    VEK_TRY(auto snap, snapshot_for("vek diff"));
    return snapshot::render_diff(snap.change, snap.base, *snap.rendered.entries);
  }
  auto change = store.load_change(*hash);
  if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
  VEK_TRY(auto states, diff_states(*change));
  return snapshot::render_diff(*change, states.first, *states.second.entries);
}

}  // namespace vek
