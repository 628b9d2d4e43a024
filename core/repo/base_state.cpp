// Queries the bookmark commands start from: each bookmark against the remote "origin", the
// changes one set of heads lacks of another, and the plan for moving a bookmark onto new changes.
#include <algorithm>
#include <set>
#include <tuple>

#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

}  // namespace

Result<std::vector<Hash>> Repo::missing_changes(std::span<const Hash> wanted, std::span<const Hash> have) {
  // What `have` names but this repository does not hold counts for nothing; what lies behind a
  // shallow boundary counts as known.
  auto known = stored_ancestors(have);
  if (!known) return std::unexpected(std::move(known.error()));
  std::set<Hash> seen = std::move(*known);
  for (const Hash& b : shallow_boundary()) seen.insert(b);
  // Depth-first post-order, so every change comes after the dependencies the answer holds.
  std::vector<std::pair<Hash, bool>> stack;
  for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) stack.emplace_back(*it, false);
  std::vector<Hash> out;
  while (!stack.empty()) {
    auto [h, expanded] = stack.back();
    stack.pop_back();
    if (seen.contains(h)) continue;
    if (!store.contains(h)) return fail_msg("change " + h.to_hex_prefix(12) + " is not in this repository");
    if (expanded) {
      seen.insert(h);
      out.push_back(h);
      continue;
    }
    stack.emplace_back(h, true);
    auto c = store.get_change_header(h);
    if (!c) return store_err(std::move(c.error()));
    for (const Hash& d : c->deps)
      if (!seen.contains(d)) stack.emplace_back(d, false);
  }
  return out;
}

Result<std::vector<BookmarkTracking>> Repo::bookmark_tracking() {
  auto cur = current_op();
  if (!cur) return std::unexpected(std::move(cur.error()));
  const View& view = cur->second.view;
  const std::map<std::string, Hash>* origin = nullptr;
  if (auto it = view.remotes.find("origin"); it != view.remotes.end()) origin = &it->second;
  std::vector<BookmarkTracking> out;
  for (const auto& [name, state_hash] : view.bookmarks) {
    BookmarkTracking t;
    t.name = name;
    auto heads = store.get_state(state_hash);
    if (!heads) return store_err(std::move(heads.error()));
    t.heads = std::move(*heads);
    t.current = name == config.bookmark;
    if (origin) {
      if (auto r = origin->find(name); r != origin->end()) {
        auto theirs = store.get_state(r->second);
        if (!theirs) return store_err(std::move(theirs.error()));
        // A count that cannot be made is left out; the listing still shows the bookmark. Heads
        // of origin this repository lacks would count for nothing as `have`: no ahead then.
        if (auto behind = missing_changes(*theirs, t.heads)) {
          t.behind = behind->size();
          if (auto ahead = missing_changes(t.heads, *theirs)) t.ahead = ahead->size();
        }
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

Result<BookmarkTargets> Repo::state_for_changes(const std::vector<Hash>& current, const std::vector<Hash>& changes) {
  std::vector<Hash> all = current;
  all.insert(all.end(), changes.begin(), changes.end());
  auto state = repo::load_state(*this, all);
  if (!state) return std::unexpected(std::move(state.error()));
  auto closure = [&](const std::vector<Hash>& from) {
    AncestorSet out;
    for (const Hash& h : from) {
      out.insert(h);
      auto anc = state->ancestors(h);
      out.insert(anc->begin(), anc->end());
    }
    return out;
  };
  AncestorSet old_set = closure(current);
  AncestorSet new_set = closure(changes);
  auto key = [&](const Hash& h) {
    const ChangeMeta* m = state->change(h);
    return std::tuple(m ? m->wall : 0, m ? m->logical : 0, h);
  };
  std::optional<Hash> target = state::latest_change(*state, changes);
  BookmarkTargets plan;
  std::vector<Hash> lost;
  for (const Hash& h : old_set)
    if (!new_set.contains(h)) lost.push_back(h);
  plan.lost_count = lost.size();
  if (target) {
    auto target_key = key(*target);
    for (const Hash& h : lost)
      if (key(h) < target_key) plan.earlier.push_back(h);
    std::sort(plan.earlier.begin(), plan.earlier.end(),
              [&](const Hash& a, const Hash& b) { return key(a) < key(b); });
  }
  std::vector<Hash> upto = changes;
  upto.insert(upto.end(), plan.earlier.begin(), plan.earlier.end());
  plan.upto_heads = state->heads_of(upto);
  return plan;
}

}  // namespace vek
