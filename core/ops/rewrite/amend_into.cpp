// Amend into an earlier change: the working copy's own edits appended to the target's,
// remapped to it, the history above it rewritten, and the working copy started afresh.
#include <algorithm>

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/ops/rewrite/fold.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/util/escape.hpp"

namespace vek::rewrite {

Result<Amended> amend_into(Repo& repo, const Hash& target, const std::optional<std::string>& message) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto snap, snapshot::snapshot_plain(repo, "vek amend"));
  for (const auto& pc : snap.path_changes)
    if (pc.kind == PathChangeKind::ConflictEdited) return fail_msg(std::string(kMarkersLeft));
  const Change& wc = snap.change;
  if (wc.tree_ops.empty() && wc.edits.empty() && !message) return fail_msg(std::string(kNothingToAmend));
  auto old = repo.store.load_change(target);
  if (!old) return std::unexpected(Error::from_store(std::move(old.error())));
  if (old->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  VEK_TRY(auto target_state, repo::load_state(repo, {target}, {.history_only = true}));
  if (auto unknown = first_unknown(wc, target, target_state, false)) {
    // A line is edited in a file the base has: naming it tells which edit to set aside.
    std::string phrase(unknown->phrase);
    if (phrase == "an edited line")
      for (const auto& [path, entry] : *snap.rendered.entries)
        if (entry.node == unknown->node) {
          phrase += " in " + util::escape_path(path);
          break;
        }
    return std::unexpected(amend_into_later_error(phrase, target));
  }

  Change next = *old;
  next.version = 3;
  next.author = repo.config.author_key.value_or(KeyId{});
  next.hlc = Hlc{objects::now_ms(), 0};
  if (message) next.message = commit::stored_message(*message);
  append_folded(next, wc, target);

  VEK_TRY(auto before, repo::load_state(repo, old->deps, {.history_only = false}));
  std::vector<Hash> deps = old->deps;
  for (const Hash& h : snapshot::dependencies_of(next, before))
    if (h != target) deps.push_back(h);
  for (const Hash& h : wc.deps)
    if (h != target && target_state.contains_change(h)) deps.push_back(h);
  next.deps = hash::sorted_unique(std::move(deps));

  VEK_TRY(auto done, rewrite(repo, target, next, RewriteMap::identity(*old),
                             "vek amend --into " + old->change_id.to_hex_prefix(8)));

  // The working copy starts afresh, on the new versions of what it sat on: the rewrite just
  // re-expressed the working-copy change on them. On the bookmark's heads instead, the files
  // on disk would show as edits undoing every change the working copy did not sit on.
  VEK_TRY(auto cur, repo.current_op());
  VEK_TRY(auto rewritten_wc, repo.working_copy_change());
  VEK_TRY(auto base, repo::load_state(repo, rewritten_wc.second.deps, {.history_only = true}));
  Change fresh = repo::new_working_copy_change(repo.config, base.heads_of(rewritten_wc.second.deps), "");
  auto fresh_id = repo.store.put_change(fresh);
  if (!fresh_id) return std::unexpected(Error::from_store(std::move(fresh_id.error())));
  View view = cur.second.view;
  view.workspaces[repo.workspace_id] = *fresh_id;
  VEK_TRY(auto recorded, repo.record_op(cur.first, std::string("vek amend") + std::string(repo::kWorkingCopySuffix),
                                        std::move(view)));
  (void)recorded;
  repo.forget_manifest();
  return Amended{*done.replacement, std::move(done.notes)};
}

}  // namespace vek::rewrite
