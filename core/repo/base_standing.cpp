/*
 * Walks dependencies depth-first from the bookmark's heads, striking off base heads as they turn
 * up.
 */
#include "core/repo/base_standing.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/repo/repo.hpp"

namespace vek::repo {

namespace {
// Changes read at most: status stays quick when the working copy sits far from the bookmark.
constexpr std::size_t kWalkLimit = 256;
}  // namespace

BaseStanding base_standing(Repo& repo, std::span<const Hash> base, std::span<const Hash> heads) {
  if (std::ranges::equal(base, heads)) return BaseStanding::OnHeads;
  std::unordered_set<Hash> looked_for(base.begin(), base.end());
  std::unordered_set<Hash> seen;
  std::vector<Hash> stack(heads.begin(), heads.end());
  while (!looked_for.empty() && !stack.empty() && seen.size() < kWalkLimit) {
    const Hash h = stack.back();
    stack.pop_back();
    // A change reached by two paths counts once towards the limit.
    if (!seen.insert(h).second) continue;
    looked_for.erase(h);
    auto change = repo.store.get_change_header(h);
    if (!change) return BaseStanding::Elsewhere;
    stack.insert(stack.end(), change->deps.begin(), change->deps.end());
  }
  // Decided by what is left to find, not by why the walk stopped: a last base head met as the
  // 256th change still gives Ahead, as does an empty base under a bookmark with heads.
  return looked_for.empty() ? BaseStanding::Ahead : BaseStanding::Elsewhere;
}

}  // namespace vek::repo
