#include "core/state/ancestry.hpp"

#include "core/state/change_meta.hpp"

namespace vek {

std::shared_ptr<const AncestryIndex> AncestryIndex::build(
    const CowMap<Hash, std::shared_ptr<const ChangeMeta>>& changes) {
  auto index = std::make_shared<AncestryIndex>();
  AncestryIndex& x = *index;
  const auto n = static_cast<std::uint32_t>(changes.size());
  x.at.reserve(n);
  std::vector<const ChangeMeta*> meta;
  meta.reserve(n);
  for (const auto& [h, m] : changes) {
    x.at.emplace(h, static_cast<std::uint32_t>(meta.size()));
    meta.push_back(m.get());
  }
  x.first.reserve(n + 1);
  for (const ChangeMeta* m : meta) {
    x.first.push_back(static_cast<std::uint32_t>(x.deps.size()));
    for (const Hash& d : m->deps)
      if (auto it = x.at.find(d); it != x.at.end()) x.deps.push_back(it->second);
  }
  x.first.push_back(static_cast<std::uint32_t>(x.deps.size()));

  // Generations, dependencies first, without recursion. Change hashes cover their
  // dependencies, so there are no cycles; one met anyway counts its back edge as nothing.
  constexpr std::uint32_t kUnset = 0, kOpen = UINT32_MAX;
  x.gen.assign(n, kUnset);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // position, next dependency
  for (std::uint32_t root = 0; root < n; ++root) {
    if (x.gen[root] != kUnset) continue;
    x.gen[root] = kOpen;
    stack.emplace_back(root, x.first[root]);
    while (!stack.empty()) {
      auto& [p, next] = stack.back();
      if (next < x.first[p + 1]) {
        const std::uint32_t d = x.deps[next++];
        if (x.gen[d] == kUnset) {
          x.gen[d] = kOpen;
          stack.emplace_back(d, x.first[d]);
        }
        continue;
      }
      std::uint32_t g = 1;
      for (std::uint32_t k = x.first[p]; k < x.first[p + 1]; ++k) {
        const std::uint32_t dg = x.gen[x.deps[k]];
        if (dg != kOpen && dg + 1 > g) g = dg + 1;
      }
      x.gen[p] = g;
      stack.pop_back();
    }
  }
  return index;
}

std::optional<bool> AncestryIndex::reaches(const Hash& a, const Hash& b) const {
  const auto ia = at.find(a);
  const auto ib = at.find(b);
  if (ia == at.end() || ib == at.end()) return std::nullopt;
  const std::uint32_t from = ia->second, to = ib->second;
  const std::uint32_t floor = gen[to];
  if (gen[from] <= floor) return false;
  // Marks of this thread's walks: a position is seen in this walk when its mark is the walk's.
  thread_local std::vector<std::uint32_t> marks;
  thread_local std::uint32_t walk = 0;
  if (marks.size() < gen.size()) marks.resize(gen.size(), 0);
  if (++walk == 0) {
    std::fill(marks.begin(), marks.end(), 0);
    walk = 1;
  }
  thread_local std::vector<std::uint32_t> work;
  work.clear();
  work.push_back(from);
  marks[from] = walk;
  while (!work.empty()) {
    const std::uint32_t p = work.back();
    work.pop_back();
    for (std::uint32_t k = first[p]; k < first[p + 1]; ++k) {
      const std::uint32_t d = deps[k];
      if (d == to) return true;
      // Only a change of a higher generation can lead down to `to`.
      if (gen[d] <= floor || marks[d] == walk) continue;
      marks[d] = walk;
      work.push_back(d);
    }
  }
  return false;
}

}  // namespace vek
