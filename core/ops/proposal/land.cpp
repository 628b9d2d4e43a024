/*
 * Takes a hub's proposal document to a moved bookmark in steps that share a LandPlan. plan_land
 * fills the plan from the document alone, without touching the repository; check_projection
 * compares it with the heads the repository knows; move_target sets the bookmark and may update
 * the files. move_target does not call check_projection itself, so the caller has to run that
 * first for a bad projection to be refused before anything moves.
 */
#include "core/ops/proposal/land.hpp"

#include <algorithm>

#include "core/error/try.hpp"
#include "core/ops/checkout/check_out.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/util/escape.hpp"

namespace vek::proposal {

Result<LandPlan> plan_land(const Json& doc, bool force) {
  if (!force) {
    if (const std::string state = text_field(doc, "state"); state != "open")
      return fail_msg("the proposal is " + util::escape_path(state) + ", not open (use --force to land anyway)");
    if (!bool_field(doc, "landable")) {
      std::string why;
      for (const std::string& b : json_strings(array_field(doc, "blockers"))) why += (why.empty() ? "" : "; ") + b;
      return fail_msg("the hub says the proposal cannot land yet: " + util::escape_path(why) +
                      " (use --force to land anyway)");
    }
  }
  LandPlan plan;
  plan.target = text_field(doc, "target");
  plan.projected_heads = parse_hashes(array_field(doc, "projected_heads"));
  if (plan.projected_heads.empty()) return fail_msg("the hub has not computed the projected state yet; try again shortly");
  plan.changes = json_hashes(array_field(doc, "changes"));
  return plan;
}

// With projected {A, B, C}, target heads {B} and changes {C, D}, B and C pass and D is the
// refusal.
std::optional<std::string> projection_gap(const std::set<Hash>& projected, std::string_view target,
                                          std::span<const Hash> target_heads, std::span<const Hash> changes) {
  for (const Hash& h : target_heads)
    if (!projected.contains(h))
      return "the hub's projected state leaves out " + h.to_hex_prefix(12) + ", a current head of " +
             util::escape_path(target) + ": not landing it";
  for (const Hash& h : changes)
    if (!projected.contains(h))
      return "the hub's projected state leaves out " + h.to_hex_prefix(12) + ", a change of the proposal: not landing it";
  return std::nullopt;
}

Result<void> check_projection(Repo& repo, const LandPlan& plan, std::string_view remote) {
  VEK_TRY(const View view, repo.current_view());
  std::vector<Hash> target_heads;
  // A bookmark names a state, which get_state expands into its heads. A target missing here or on
  // the remote adds none, and a head listed twice does no harm, since only membership in the
  // projected set is tested.
  auto add_heads = [&](const Hash& state) -> Result<void> {
    auto heads = repo.store.get_state(state);
    if (!heads) return std::unexpected(Error::from_store(std::move(heads.error())));
    target_heads.insert(target_heads.end(), heads->begin(), heads->end());
    return {};
  };
  if (auto b = view.bookmarks.find(plan.target); b != view.bookmarks.end()) VEK_CHECK(add_heads(b->second));
  if (auto r = view.remotes.find(std::string(remote)); r != view.remotes.end())
    if (auto b = r->second.find(plan.target); b != r->second.end()) VEK_CHECK(add_heads(b->second));
  VEK_TRY(const std::set<Hash> projected, repo.stored_ancestors(plan.projected_heads));
  if (auto gap = projection_gap(projected, plan.target, target_heads, plan.changes)) return fail_msg(std::move(*gap));
  return {};
}

Result<LandedCopy> move_target(Repo& repo, const LandPlan& plan) {
  const bool ours = plan.target == repo.config.bookmark;
  // Declared outside the block below so that the lock is held until the function returns.
  std::optional<WorkingCopyLock> lock;
  std::vector<Hash> before;
  if (ours) {
    auto locked = repo.lock_working_copy();
    if (!locked) return std::unexpected(std::move(locked.error()));
    lock.emplace(std::move(*locked));
    // Read before set_bookmark, after which the old heads could no longer be asked for. Sorted,
    // like base below, because comparing vectors depends on order.
    VEK_TRY(before, repo.current_bookmark_state());
    std::sort(before.begin(), before.end());
  }
  // From here on the bookmark has moved: a later failure or LeftBehind does not put it back.
  VEK_TRY(std::vector<Hash> after, repo.set_bookmark(plan.target, plan.projected_heads));
  if (!ours) return LandedCopy::OtherBookmark;
  VEK_TRY(auto snap, snapshot::snapshot_plain(repo, "vek proposal land"));
  const bool clean = snap.change.edits.empty() && snap.change.tree_ops.empty();
  std::vector<Hash> base = snap.base.heads_of(snap.change.deps);
  std::sort(base.begin(), base.end());
  // Old heads {A, B} and a base found as {B, A} are equal once sorted and go on to the checkout; a
  // base of {A} alone, or a pending edit, leaves the files alone.
  if (!clean || base != before) return LandedCopy::LeftBehind;
  VEK_CHECK(checkout::check_out(repo, after, false, "vek proposal land (checkout)"));
  return LandedCopy::Updated;
}

}  // namespace vek::proposal
