// Walking the operation log, the current view, and undo.
#include <set>

#include "core/repo/repo.hpp"

namespace vek {

namespace {

// Operations that only follow another: undo passes over them to the one they follow.
bool is_derived(const Op& op) {
  // Recognised by the end of the command text alone, so a command recorded with either suffix is
  // skipped by undo, and one without them is a step of its own.
  return op.command.ends_with(repo::kSnapshotSuffix) || op.command.ends_with(repo::kWorkingCopySuffix);
}

}  // namespace

// Newest first, starting at the head. Only the first parent is followed, so operations reachable
// solely through a merge's other parents are not listed. One unreadable operation fails the whole
// call.
Result<std::vector<std::pair<Hash, Op>>> Repo::op_log() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  std::vector<std::pair<Hash, Op>> out;
  out.push_back(std::move(*cur));
  while (!out.back().second.parents.empty()) {
    // A copy, not a reference: the emplace_back below may move the elements that hold it.
    Hash parent = out.back().second.parents.front();
    auto op = read_op(parent);
    if (!op) return std::unexpected(std::move(op.error()));
    out.emplace_back(parent, std::move(*op));
  }
  return out;
}

Result<View> Repo::current_view() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  return std::move(cur->second.view);
}

// Moves the head back to an operation already in the log and returns that operation; no new one is
// recorded. `undone` is filled only on success.
Result<Op> Repo::undo(Op* undone) {
  auto wc_lock = lock_working_copy();
  if (!wc_lock) return std::unexpected(std::move(wc_lock.error()));
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  // The target is worked out from this head before the log lock is held, so the hash is kept to
  // detect a head that has moved since.
  const Hash h0 = cur->first;
  const View now = cur->second.view;
  Op op = std::move(cur->second);
  // With a log A, B, C where C is a derived operation following B, this steps from C to B, and the
  // head then goes to A: one undo takes back both.
  while (is_derived(op) && !op.parents.empty()) {
    auto parent = read_op(op.parents.front());
    if (!parent) return std::unexpected(std::move(parent.error()));
    op = std::move(*parent);
  }
  if (op.parents.empty()) return fail_msg("nothing to undo");
  Hash target_hash = op.parents.front();
  auto target = read_op(target_hash);
  if (!target) return std::unexpected(std::move(target.error()));

  auto log_lock = lock_op_log();
  if (!log_lock) return std::unexpected(std::move(log_lock.error()));
  auto head = read_op_head(repo_dir);
  if (!head) return std::unexpected(std::move(head.error()));
  // Writing the target over a newer head would silently drop the other command's operation from
  // the log.
  if (*head != h0) return fail_msg("another vek command ran while undoing; run undo again");
  if (auto w = write_op_head(repo_dir, target_hash, *fs_); !w) return std::unexpected(std::move(w.error()));

  // Every workspace whose working-copy change the undo swaps rescans its files, not only this
  // one: their manifests describe files written for the view that is no longer current.
  std::set<WorkspaceId> stale;
  if (!bare) stale.insert(workspace_id);
  // Both views must be walked: this loop finds workspaces that the undo removes or gives another
  // change, the next one those it brings back.
  for (const auto& [id, change] : now.workspaces) {
    auto it = target->view.workspaces.find(id);
    if (it == target->view.workspaces.end() || it->second != change) stale.insert(id);
  }
  for (const auto& [id, change] : target->view.workspaces)
    if (!now.workspaces.contains(id)) stale.insert(id);
  // Done after the head is written, so a failed write leaves the manifests in place.
  for (const WorkspaceId& id : stale)
    forget_manifest_of(id);
  if (undone) *undone = std::move(op);
  return std::move(*target);
}

Result<std::vector<Hash>> Repo::read_bookmark_state(const std::map<std::string, Hash>& bookmarks,
                                                    std::string_view name) {
  auto it = bookmarks.find(std::string(name));
  // An unknown bookmark has no heads, which is not an error.
  if (it == bookmarks.end()) return std::vector<Hash>{};
  auto heads = store.get_state(it->second);
  if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
  return std::move(*heads);
}

Result<std::pair<Hash, Change>> Repo::working_copy_change() {
  if (bare) return fail_msg("this is a bare repository: it has no working copy");
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  auto it = cur->second.view.workspaces.find(workspace_id);
  if (it == cur->second.view.workspaces.end()) return fail_msg("this workspace is not in the current view");
  // The cache is keyed by the change's hash, so an undo or a new operation that names another
  // change misses it and needs no explicit reset.
  if (working_copy_cache && working_copy_cache->first == it->second)
    return std::pair{it->second, *working_copy_cache->second};
  auto body = store.get_typed(it->second, ObjectKind::Change);
  if (!body) return std::unexpected(Error::from_store(std::move(body.error())));
  auto change = Change::decode(*body, text_source());
  if (!change) return std::unexpected(Error::from_store(StoreError::from_object(std::move(change.error()))));
  working_copy_cache.emplace(it->second, std::make_shared<const Change>(*change));
  return std::pair{it->second, std::move(*change)};
}

Result<std::vector<Hash>> Repo::current_bookmark_state() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  return read_bookmark_state(cur->second.view.bookmarks, config.bookmark);
}

}  // namespace vek
