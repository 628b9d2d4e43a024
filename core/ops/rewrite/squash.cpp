// Squash: the checks, the new version of the absorbing change, and two rewrites (the
// absorbing change replaced, then the folded change replaced by that same new version)
// worked out on one view and recorded together.
#include "core/ops/rewrite/squash.hpp"

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/rewrite/fold.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"

namespace vek::rewrite {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// The version of the folded change the view holds now: the first rewrite may have rewritten it.
Result<Hash> current_version(Repo& repo, const View& view, const Hash& folded, const ChangeId& id) {
  VEK_TRY(auto heads, repo.read_bookmark_state(view.bookmarks, repo.config.bookmark));
  VEK_TRY(auto wc, working_copy_in(repo, view));
  heads.push_back(wc.first);
  VEK_TRY(auto state, repo::load_state(repo, heads, {.history_only = true}));
  if (state.contains_change(folded)) return folded;
  for (const auto& [h, meta] : state.changes)
    if (meta->change_id == id) return h;
  return folded;
}

}  // namespace

Error squash_into_later_error(std::string_view phrase, const Hash& absorbing) {
  return Error::msg(std::string(phrase) + " was introduced after change #" + absorbing.to_hex_prefix(12) +
                    "; squash into a later change instead");
}

// The absorbing change is replaced first, then the folded one. If F builds on A, replacing A by N
// turns F into F', and F' is then replaced by N. Changes above either of them end up on N.
Result<Amended> squash(Repo& repo, const Hash& folded_hash, const Hash& absorbing_hash) {
  if (folded_hash == absorbing_hash) return fail_msg(std::string(kSquashIntoItself));
  auto folded = repo.store.load_change(folded_hash);
  if (!folded) return store_err(std::move(folded.error()));
  auto absorbing = repo.store.load_change(absorbing_hash);
  if (!absorbing) return store_err(std::move(absorbing.error()));
  if (folded->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kSquashWorkingCopy));
  if (absorbing->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kSquashIntoWorkingCopy));

  VEK_TRY(auto absorbing_state, repo::load_state(repo, {absorbing_hash}, {.history_only = true}));
  // Folding a change into one that builds on it would put its edits in twice.
  if (absorbing_state.contains_change(folded_hash))
    return fail_msg("#" + absorbing_hash.to_hex_prefix(12) + " builds on " + folded->change_id.to_hex_prefix(8) +
                    "; squash a change into one of its dependencies or a change beside it, not into one above it");
  // A dependency is covered when it is the absorbing change or lies in its history. If F depends
  // on A and X and is folded into A, whose history lacks X, then X is listed and the squash is
  // refused.
  std::vector<Hash> missing;
  for (const Hash& d : folded->deps)
    if (d != absorbing_hash && !absorbing_state.contains_change(d)) missing.push_back(d);
  if (!missing.empty()) {
    std::string listed;
    for (const Hash& m : missing) listed += (listed.empty() ? "" : ", ") + m.to_hex_prefix(12);
    return fail_msg(folded->change_id.to_hex_prefix(8) + " depends on " + listed + " which #" +
                    absorbing_hash.to_hex_prefix(12) + " does not; squash those first or squash into a later change");
  }
  if (auto unknown = first_unknown(*folded, absorbing_hash, absorbing_state, true))
    return std::unexpected(squash_into_later_error(unknown->phrase, absorbing_hash));

  // Starting from a copy keeps the absorbing change's ChangeId, author and message.
  Change next = *absorbing;
  next.version = 3;
  next.hlc = Hlc{objects::now_ms(), 0};
  // One Resolution among the two is enough to make the result a Resolution.
  next.kind = absorbing->kind == ChangeKind::Resolution || folded->kind == ChangeKind::Resolution
                  ? ChangeKind::Resolution
                  : ChangeKind::Normal;
  // The folded content goes in after the absorbing change's own, whose indices therefore hold; the
  // identity map in the first rewrite relies on that.
  append_folded(next, *folded, absorbing_hash);
  // The new version takes the absorbing change's place, so its dependencies are worked out on the
  // state beneath that change.
  VEK_TRY(auto before, repo::load_state(repo, absorbing->deps, {.history_only = false}));
  std::vector<Hash> deps = absorbing->deps;
  // Neither of the two changes may be a dependency of the version that replaces them both.
  for (const Hash& h : snapshot::dependencies_of(next, before))
    if (h != absorbing_hash && h != folded_hash) deps.push_back(h);
  // Kept from the folded change as well, minus the absorbing change, which would otherwise be both
  // replaced and depended on.
  for (const Hash& h : folded->deps)
    if (h != absorbing_hash) deps.push_back(h);
  next.deps = hash::sorted_unique(std::move(deps));

  const std::string description = "vek squash " + folded->change_id.to_hex_prefix(8) + " --into " +
                                  absorbing->change_id.to_hex_prefix(8);
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto cur, repo.current_op());
  VEK_TRY(auto first, rewrite_in_view(repo, cur.second.view, absorbing_hash, next, RewriteMap::identity(*absorbing)));
  VEK_TRY(auto now_folded, current_version(repo, first.view, folded_hash, folded->change_id));
  auto now_record = repo.store.load_change(now_folded);
  if (!now_record) return store_err(std::move(now_record.error()));
  // Continues from `first.view`; starting again from the current view would lose the first
  // rewrite. The map is built from the folded change's present record, as its hash and content may
  // differ from the one loaded at the start.
  VEK_TRY(auto second, rewrite_in_view(repo, first.view, now_folded, next, folded_map(*now_record, *absorbing)));
  // Both rewrites are recorded as one operation following the one read under the lock.
  VEK_CHECK(record_view(repo, cur.first, std::move(second.view), description));
  Amended done{*first.done.replacement, std::move(first.done.notes)};
  // Notes of the second rewrite follow those of the first, in the order they arose.
  for (auto& note : second.done.notes) done.notes.push_back(std::move(note));
  return done;
}

}  // namespace vek::rewrite
