// Pull: fetch, then move the current bookmark onto the heads of its own and the remote's.
#include <algorithm>

#include "core/error/try.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek::sync {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

std::vector<Hash> sorted(std::vector<Hash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Holds the working copy lock from before the fetch to the end, so the snapshot and checkout below
// see the same working copy. Early returns after the fetch are successes: they carry its warnings
// and the unchanged heads.
Result<PullOutcome> pull(Repo& repo, std::string_view remote) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto fetched, fetch(repo, remote));
  PullOutcome out;
  out.warnings = std::move(fetched.warnings);
  // Read only after the fetch, so the view includes what the fetch recorded for the remote.
  VEK_TRY(auto cur, repo.current_op());
  const View& view = cur.second.view;
  const std::string bookmark = repo.config.bookmark;
  // Stays empty when the bookmark does not exist here yet; the remote's heads then become its
  // first ones.
  std::vector<Hash> local;
  if (auto it = view.bookmarks.find(bookmark); it != view.bookmarks.end()) {
    auto heads = repo.store.get_state(it->second);
    if (!heads) return store_err(std::move(heads.error()));
    local = std::move(*heads);
  }
  out.heads = sorted(local);
  auto tracked = view.remotes.find(std::string(remote));
  if (tracked == view.remotes.end()) return out;
  auto entry = tracked->second.find(bookmark);
  if (entry == tracked->second.end()) return out;
  // Under a policy, only heads this fetch verified may move the bookmark: an entry the remote no
  // longer lists may predate the policy.
  VEK_TRY(auto policy, repo::current_policy(repo));
  if (policy && std::none_of(fetched.refs.begin(), fetched.refs.end(),
                             [&](const FetchedRef& r) { return r.name == bookmark; }))
    return out;
  auto theirs = repo.store.get_state(entry->second);
  if (!theirs) return store_err(std::move(theirs.error()));

  std::vector<Hash> both = local;
  both.insert(both.end(), theirs->begin(), theirs->end());
  VEK_TRY(auto state, repo::load_state(repo, hash::sorted_unique(both)));
  // Heads that others supersede drop out. With local b and remote c built on b, the result is c
  // alone; if c was built beside b, both stay as heads.
  std::vector<Hash> merged = sorted(state.heads_of(both));
  // Both sides are sorted, so equal sets compare equal and a pull that brings nothing new records
  // no operation.
  if (merged == out.heads) return out;

  auto state_hash = repo.store.put_state(hash::sorted_unique(merged));
  if (!state_hash) return store_err(std::move(state_hash.error()));
  View moved = view;
  moved.bookmarks[bookmark] = *state_hash;
  VEK_CHECK(repo.record_op(cur.first, "vek pull " + std::string(remote), std::move(moved)));
  out.heads = merged;
  out.changed = true;

  VEK_TRY(auto snap, snapshot::snapshot_plain(repo, "vek pull"));
  // The files are replaced only if they hold no unrecorded edits and sat on the bookmark's old
  // heads. Otherwise the bookmark has still moved, and `checked_out` stays false to tell the
  // caller so.
  const bool clean = snap.change.edits.empty() && snap.change.tree_ops.empty();
  const bool on_old_heads = sorted(snap.base.heads_of(snap.change.deps)) == sorted(local);
  if (!clean || !on_old_heads) return out;
  VEK_CHECK(checkout::check_out(repo, merged, false, "vek pull (checkout)"));
  out.checked_out = true;
  return out;
}

}  // namespace vek::sync
