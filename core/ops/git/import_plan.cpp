#include "core/ops/git/import_plan.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <unordered_map>

namespace vek::git {

namespace {

// How far the walks below look before they give up: they only pick a cheaper start, so giving
// up costs time, never a wrong base.
constexpr std::size_t kWalkBudget = 4096;

struct Planner {
  const std::vector<std::vector<std::size_t>>& parents;
  const std::vector<bool>& skipped;
  std::vector<std::vector<std::size_t>> children;  // ascending; the entries to import only
  std::vector<std::uint32_t> seen;                 // the walk that last met each entry
  std::uint32_t walk = 0;
  std::vector<std::size_t> kept;

  bool is_kept(std::size_t p) const { return std::find(kept.begin(), kept.end(), p) != kept.end(); }
  void unkeep(std::size_t p) { std::erase(kept, p); }

  // Whether `i` is an ancestor of `d` (i < d): a walk back from d over entries after i.
  bool descends(std::size_t d, std::size_t i) {
    ++walk;
    std::vector<std::size_t> stack{d};
    std::size_t visits = 0;
    while (!stack.empty()) {
      const std::size_t c = stack.back();
      stack.pop_back();
      if (c == i) return true;
      if (c < i || seen[c] == walk) continue;
      seen[c] = walk;
      if (++visits > kWalkBudget) return false;
      for (std::size_t p : parents[c]) stack.push_back(p);
    }
    return false;
  }

  // The kept state of `p` may go to `i` when every other entry still to import that needs it
  // descends from `i`: those start from `i`'s line instead.
  bool movable(std::size_t p, std::size_t i) {
    for (std::size_t d : children[p])
      if (d > i && !descends(d, i)) return false;
    return true;
  }

  // The kept ancestor of `i` latest in the log, if the walk finds one.
  std::optional<std::size_t> kept_ancestor(std::size_t i) {
    ++walk;
    std::priority_queue<std::size_t> queue;
    for (std::size_t p : parents[i]) queue.push(p);
    std::size_t visits = 0;
    while (!queue.empty() && visits++ < kWalkBudget) {
      const std::size_t c = queue.top();
      queue.pop();
      if (seen[c] == walk) continue;
      seen[c] = walk;
      if (is_kept(c)) return c;
      for (std::size_t p : parents[c]) queue.push(p);
    }
    return std::nullopt;
  }

  // How many commits `i` lacks when it starts from `p`'s state: those its parents reach and `p`
  // does not; a large number when the walk gives up.
  std::size_t missing(std::size_t i, std::size_t p) const {
    auto lacking = reachable_only(parents, parents[i], {p}, kWalkBudget);
    return lacking ? lacking->size() : SIZE_MAX / 2;
  }

  // The first entry after `i` still needing `p`'s state.
  std::size_t next_use(std::size_t p, std::size_t i) const {
    auto it = std::upper_bound(children[p].begin(), children[p].end(), i);
    return it == children[p].end() ? SIZE_MAX : *it;
  }
};

}  // namespace

std::vector<std::vector<std::size_t>> parent_positions(const std::vector<GitLogEntry>& log) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(log.size());
  for (std::size_t i = 0; i < log.size(); ++i) position.emplace(log[i].sha, i);
  std::vector<std::vector<std::size_t>> out(log.size());
  for (std::size_t i = 0; i < log.size(); ++i)
    for (const auto& p : log[i].parents)
      if (auto it = position.find(p); it != position.end()) out[i].push_back(it->second);
  return out;
}

ImportPlan plan_bases(const std::vector<std::vector<std::size_t>>& parents, const std::vector<bool>& skipped,
                      std::size_t keep) {
  const std::size_t n = parents.size();
  Planner pl{parents, skipped, std::vector<std::vector<std::size_t>>(n), std::vector<std::uint32_t>(n, 0), 0, {}};
  for (std::size_t i = 0; i < n; ++i)
    if (!skipped[i])
      for (std::size_t p : parents[i])
        if (pl.children[p].empty() || pl.children[p].back() != i) pl.children[p].push_back(i);
  ImportPlan plan;
  plan.steps.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (skipped[i]) continue;
    BaseStep& step = plan.steps[i];
    // The kept parent that costs least: the commits it lacks, each a change to add, and a copy
    // where its state cannot be taken over (about as dear as adding some tens of changes).
    constexpr std::size_t kCopyCost = 32;
    std::size_t best = SIZE_MAX;
    for (std::size_t p : parents[i]) {
      if (!pl.is_kept(p)) continue;
      const bool take = pl.movable(p, i);
      const std::size_t cost = (parents[i].size() > 1 ? pl.missing(i, p) : 0) + (take ? 0 : kCopyCost);
      if (cost < best) {
        best = cost;
        step.from = p;
        step.take = take;
      }
    }
    if (!step.from && !parents[i].empty()) step.from = pl.kept_ancestor(i);
    if (step.take) pl.unkeep(*step.from);
    else if (step.from) ++plan.copies;
    else if (!parents[i].empty()) ++plan.rebuilt;
    // The parents no later entry needs any more.
    for (std::size_t p : parents[i])
      if (pl.is_kept(p) && pl.next_use(p, i) == SIZE_MAX) {
        pl.unkeep(p);
        step.release.push_back(p);
      }
    if (keep == 0 || pl.children[i].empty()) continue;
    pl.kept.push_back(i);
    step.keep = true;
    while (pl.kept.size() > keep) {
      // The state needed again last goes.
      auto victim = std::max_element(pl.kept.begin(), pl.kept.end(), [&](std::size_t a, std::size_t b) {
        return pl.next_use(a, i) < pl.next_use(b, i);
      });
      const std::size_t v = *victim;
      pl.kept.erase(victim);
      if (v == i) step.keep = false;
      else step.release.push_back(v);
    }
  }
  return plan;
}

// A commit taken from the highest position has had every child there already, so its marks are
// final; the walk ends when only excluded commits are left.
std::optional<std::vector<std::size_t>> reachable_only(const std::vector<std::vector<std::size_t>>& parents,
                                                       const std::vector<std::size_t>& from,
                                                       const std::vector<std::size_t>& excluded,
                                                       std::size_t budget) {
  constexpr std::uint8_t kOut = 1, kIn = 2;
  std::map<std::size_t, std::uint8_t, std::greater<>> queue;
  std::size_t wanted = 0;  // queued commits not marked out
  auto push = [&](std::size_t i, std::uint8_t mark) {
    auto [it, fresh] = queue.try_emplace(i, 0);
    const bool was_wanted = !fresh && !(it->second & kOut);
    it->second |= mark;
    const bool is_wanted = !(it->second & kOut);
    if (is_wanted && !was_wanted) ++wanted;
    if (!is_wanted && was_wanted) --wanted;
  };
  for (std::size_t i : excluded) push(i, kOut);
  for (std::size_t i : from) push(i, kIn);
  std::vector<std::size_t> out;
  std::size_t visits = 0;
  while (wanted > 0 && !queue.empty()) {
    if (++visits > budget) return std::nullopt;
    auto [i, mark] = *queue.begin();
    queue.erase(queue.begin());
    if (!(mark & kOut)) {
      --wanted;
      out.push_back(i);
    }
    for (std::size_t p : parents[i]) push(p, mark);
  }
  return out;
}

}  // namespace vek::git
