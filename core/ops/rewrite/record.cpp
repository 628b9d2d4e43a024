// Recording a rewrite: engine run, storing, the bookmark and the working copy moved, one
// operation. Every refusal comes before anything is stored, and nothing of the view changes
// unless the one operation is recorded.
#include "core/ops/rewrite/record.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/ops/commit/commit.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"
#include "core/error/try.hpp"
#include "core/store/store.hpp"
#include "core/timings/timings.hpp"

namespace vek::rewrite {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// From the workspace's cached state where it serves (the rewrites work near the working
// copy's base), else from a checkpoint: decoding a large tree's checkpoint costs far more.
Result<State> history_state(Repo& repo, const std::vector<Hash>& heads) {
  return repo::load_state(repo, heads, {.history_only = true, .cache = repo::CacheUse::Read});
}

// The workspace's cached state serves the working copy's old base; the next command would
// decode a checkpoint instead. Taken down to the target's parents and grown by the new
// versions, it serves the new base. Only a cache: a failure leaves it to the next command.
void warm_state_cache(Repo& repo, const std::vector<Hash>& below, const Hash& working_copy) {
  auto wc = repo.read_change_record(working_copy);
  if (!wc) return;
  if (!repo::load_state(repo, below, {.history_only = true, .cache = repo::CacheUse::Refresh})) return;
  (void)repo::load_state(repo, wc->deps, {.history_only = true, .cache = repo::CacheUse::Refresh});
}

}  // namespace

std::vector<Hash> rewrite_heads(const std::vector<Hash>& heads, const Hash& target, bool replaced,
                                const Change& target_record, const std::unordered_map<Hash, Hash>& old_to_new) {
  std::vector<Hash> out;
  for (const Hash& h : heads) {
    if (h == target && !replaced) {
      out.insert(out.end(), target_record.deps.begin(), target_record.deps.end());
      continue;
    }
    auto it = old_to_new.find(h);
    out.push_back(it == old_to_new.end() ? h : it->second);
  }
  return out;
}

std::vector<Hash> replace_in_heads(const std::vector<Hash>& heads, const Hash& target,
                                   const std::optional<Hash>& replacement, const std::vector<Hash>& target_deps) {
  std::vector<Hash> out;
  for (const Hash& h : heads)
    if (h != target) out.push_back(h);
  if (replacement) out.push_back(*replacement);
  else out.insert(out.end(), target_deps.begin(), target_deps.end());
  return out;
}

Result<ViewRewrite> rewrite_in_view(Repo& repo, const View& from, const Hash& target,
                                    const std::optional<Change>& replacement, const RewriteMap& map) {
  VEK_TRY(auto heads, repo.read_bookmark_state(from.bookmarks, repo.config.bookmark));
  VEK_TRY(auto wc, working_copy_in(repo, from));
  const Hash wc_hash = wc.first;

  std::vector<Hash> scope = heads;
  scope.push_back(wc_hash);
  auto loading = timings::start("rewrite: load the history");
  VEK_TRY(auto state, history_state(repo, scope));
  loading.finish();
  if (!state.contains_change(target))
    return fail_msg("change #" + target.to_hex_prefix(12) + " is not in " + repo.config.bookmark +
                    " or under the working copy");
  auto target_record = repo.store.load_change(target);
  if (!target_record) return store_err(std::move(target_record.error()));
  if (target_record->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));

  auto engine = timings::start("rewrite: rewrite the changes above");
  auto run = rewrite_descendants(state, target, replacement, map,
                                 [&repo](const Hash& h) { return repo.read_change_record(h); });
  if (!run) return fail_msg("change " + run.error().hash.to_hex() + " is not in the state");
  engine.finish();
  auto storing = timings::start("rewrite: store");

  // Stored in one batch: a deep rewrite makes a pack rather than a loose file per change.
  std::unordered_map<Hash, Hash> old_to_new;
  ViewRewrite out;
  {
    auto batch = repo.store.begin_batch();
    if (replacement) {
      VEK_TRY(auto id, commit::store_change(repo, *replacement));
      old_to_new.emplace(target, id);
      out.done.replacement = id;
    }
    for (const auto& [old_hash, change] : run->changes) {
      Hash id;
      if (change.kind == ChangeKind::WorkingCopy) {
        auto put = repo.store.put_change(change);
        if (!put) return store_err(std::move(put.error()));
        id = *put;
      } else {
        VEK_TRY(id, commit::store_change(repo, change));
      }
      old_to_new.emplace(old_hash, id);
    }
    if (auto flushed = batch.finish(); !flushed) return store_err(std::move(flushed.error()));
  }
  storing.finish();

  std::vector<Hash> new_heads = rewrite_heads(heads, target, replacement.has_value(), *target_record, old_to_new);
  // A replacement on the target's own dependencies keeps every dependency edge, so the heads
  // stay heads of one another; a dropped change's dependencies put in its place, or new ones,
  // may lie below another head.
  if (!replacement || replacement->deps != target_record->deps) {
    VEK_TRY(auto new_state, history_state(repo, new_heads));
    new_heads = new_state.heads_of(new_heads);
  }
  auto wc_new = old_to_new.find(wc_hash);
  const Hash working_copy = wc_new == old_to_new.end() ? wc_hash : wc_new->second;
  out.view = from;
  VEK_CHECK(point_view(repo, out.view, std::move(new_heads), working_copy));
  out.working_copy_moved = working_copy != wc_hash;
  out.below = target_record->deps;
  out.done.notes = std::move(run->notes);
  return out;
}

Result<RewriteDone> rewrite(Repo& repo, const Hash& target, const std::optional<Change>& replacement,
                            const RewriteMap& map, std::string_view description) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto cur, repo.current_op());
  const auto& [op_id, op] = cur;
  VEK_TRY(auto planned, rewrite_in_view(repo, op.view, target, replacement, map));
  auto recording = timings::start("rewrite: record the operation");
  VEK_CHECK(record_view(repo, op_id, std::move(planned.view), description));
  if (planned.working_copy_moved) {
    VEK_TRY(auto wc, repo.working_copy_change());
    warm_state_cache(repo, planned.below, wc.first);
  }
  return std::move(planned.done);
}

Result<std::optional<Hash>> replace_head_in_view(Repo& repo, View& view, const Hash& target,
                                                 const std::optional<Change>& replacement,
                                                 const std::optional<std::vector<Hash>>& base_heads) {
  auto target_record = repo.store.load_change(target);
  if (!target_record) return store_err(std::move(target_record.error()));
  VEK_TRY(auto heads, repo.read_bookmark_state(view.bookmarks, repo.config.bookmark));
  VEK_TRY(auto wc, working_copy_in(repo, view));

  std::optional<Hash> stored;
  if (replacement) {
    VEK_TRY(auto id, commit::store_change(repo, *replacement));
    stored = id;
  }
  // A head's replacement depends only on what the head's own history holds, which no other head
  // lies in: the heads stay heads of one another. A dropped head's dependencies put in its place
  // may lie below another head, so only then are the heads reduced.
  std::vector<Hash> new_heads = replace_in_heads(heads, target, stored, target_record->deps);
  if (!stored) {
    VEK_TRY(auto head_state, history_state(repo, new_heads));
    new_heads = head_state.heads_of(new_heads);
  }

  std::vector<Hash> base;
  if (base_heads) {
    base = *base_heads;
  } else {
    VEK_TRY(auto base_state, history_state(repo, wc.second.deps));
    base = base_state.heads_of(wc.second.deps);
  }
  if (std::find(base.begin(), base.end(), target) != base.end()) {
    base = replace_in_heads(base, target, stored, target_record->deps);
    if (!stored) {
      VEK_TRY(auto moved, history_state(repo, base));
      base = moved.heads_of(base);
    }
  }
  Change next = repo::new_working_copy_change(repo.config, std::move(base), wc.second.message);
  auto next_id = repo.store.put_change(next);
  if (!next_id) return store_err(std::move(next_id.error()));
  VEK_CHECK(point_view(repo, view, std::move(new_heads), *next_id));
  return stored;
}

Result<std::optional<Hash>> replace_head(Repo& repo, const Hash& target, const std::optional<Change>& replacement,
                                         std::string_view description, const std::optional<std::vector<Hash>>& base_heads,
                                         bool keep_manifest) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto cur, repo.current_op());
  const auto& [op_id, op] = cur;
  View view = op.view;
  VEK_TRY(auto stored, replace_head_in_view(repo, view, target, replacement, base_heads));
  VEK_CHECK(record_view(repo, op_id, std::move(view), description, !keep_manifest));
  return stored;
}

Result<std::pair<Hash, Change>> working_copy_in(Repo& repo, const View& view) {
  if (repo.bare) return fail_msg("this is a bare repository: it has no working copy");
  auto it = view.workspaces.find(repo.workspace_id);
  if (it == view.workspaces.end()) return fail_msg("this workspace is not in the current view");
  auto change = repo.store.load_change(it->second);
  if (!change) return store_err(std::move(change.error()));
  return std::pair{it->second, std::move(*change)};
}

Result<void> point_view(Repo& repo, View& view, std::vector<Hash> heads, const Hash& working_copy) {
  auto state_id = repo.store.put_state(hash::sorted_unique(std::move(heads)));
  if (!state_id) return store_err(std::move(state_id.error()));
  view.bookmarks[repo.config.bookmark] = *state_id;
  view.workspaces[repo.workspace_id] = working_copy;
  return {};
}

Result<void> record_view(Repo& repo, const Hash& from_op, View view, std::string_view description,
                         bool forget_manifest) {
  if (auto op = repo.record_op(from_op, description, std::move(view)); !op) return std::unexpected(std::move(op.error()));
  if (forget_manifest) repo.forget_manifest();
  return {};
}

Result<Change> load_head_change(Repo& repo, const Hash& hash) {
  VEK_TRY(auto heads, repo.current_bookmark_state());
  if (std::find(heads.begin(), heads.end(), hash) == heads.end())
    return fail_msg("change #" + hash.to_hex_prefix(12) + " is not a head of " + repo.config.bookmark +
                    "; amend works on heads only (describe, split, and abandon work anywhere)");
  auto change = repo.store.load_change(hash);
  if (!change) return store_err(std::move(change.error()));
  if (change->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  return std::move(*change);
}

}  // namespace vek::rewrite
