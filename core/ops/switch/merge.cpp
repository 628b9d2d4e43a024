// Merging another bookmark into the current one: the current bookmark gets the heads of
// everything both hold. No merge change is made; where both lines of history edit the same
// lines the merged state has conflicts, which the working copy shows with markers.
#include "core/objects/fields.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/util/quote.hpp"

namespace vek {

Result<MergeOutcome> Repo::merge(std::string_view name) {
  VEK_TRY(auto lock, lock_working_copy());
  VEK_TRY(auto cur, current_op());
  const View& view = cur.second.view;
  // Refused even when the current bookmark has no entry yet.
  if (name == config.bookmark) return fail_msg(shown_name(name) + " is the current bookmark");
  auto other = view.bookmarks.find(std::string(name));
  if (other == view.bookmarks.end()) return fail_msg("no bookmark " + shown_name(name));

  auto other_heads = store.get_state(other->second);
  if (!other_heads) return std::unexpected(Error::from_store(std::move(other_heads.error())));
  VEK_TRY(auto current_heads, read_bookmark_state(view.bookmarks, config.bookmark));

  std::vector<Hash> both = current_heads;
  both.insert(both.end(), other_heads->begin(), other_heads->end());
  VEK_TRY(auto merged, reduce_to_heads(both));

  MergeOutcome out;
  out.heads = merged;
  std::vector<Hash> before = hash::sorted_unique(current_heads);
  if (merged == before) return out;

  auto state_hash = store.put_state(merged);
  if (!state_hash) return std::unexpected(Error::from_store(std::move(state_hash.error())));
  View next = view;
  next.bookmarks.insert_or_assign(config.bookmark, *state_hash);
  VEK_TRY(auto recorded, record_op(cur.first, "vek merge " + std::string(name), std::move(next)));
  (void)recorded;
  out.changed = true;
  // A bare repository has no working copy to follow the bookmark.
  if (bare) return out;

  // The working copy follows only when nothing uncommitted would be in the way.
  VEK_TRY(auto snap, snapshot_plain("vek merge"));
  if (snap.change.edits.empty() && snap.change.tree_ops.empty()) {
    VEK_TRY(auto report, check_out(merged, false, "vek merge (checkout)"));
    (void)report;
    out.updated = true;
  }
  return out;
}

}  // namespace vek
