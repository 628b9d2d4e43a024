#pragma once
// What a commit leaves behind, for tests that record changes by hand: the bookmark names the
// state of `heads`, the working copy is a fresh change above them, and the manifest is forgotten.
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/state_object.hpp"
#include "core/repo/repo.hpp"

namespace vek::testing {

// False when the operation could not be recorded.
[[nodiscard]] inline bool work_above(Repo& repo, const std::vector<Hash>& heads) {
  Change next = repo::new_working_copy_change(repo.config, heads, "");
  Hash next_hash = *repo.store.put(ObjectKind::Change, next.encode());
  Hash state = *repo.store.put(ObjectKind::State, StateObject::encode(heads));
  auto cur = repo.current_op();
  if (!cur) return false;
  View view = cur->second.view;
  view.bookmarks[repo.config.bookmark] = state;
  view.workspaces[repo.workspace_id] = next_hash;
  if (!repo.record_op(cur->first, "vek commit", view)) return false;
  repo.forget_manifest();
  return true;
}

}  // namespace vek::testing
