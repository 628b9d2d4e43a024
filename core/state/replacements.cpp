// Which whole content of a node is current: a content stays current until a change that knew
// of it replaced it.
#include <algorithm>

#include "core/state/state.hpp"

namespace vek {

std::vector<std::pair<Hash, Hash>> State::current_replacements(const NodeId& node) const {
  std::vector<std::pair<Hash, Hash>> out;
  auto it = replaces.find(node);
  if (it == replaces.end()) return out;
  const auto& recs = it->second;
  // Every question below names two different changes, where descends_from is the same test.
  auto is_ancestor = [&](const Hash& a, const Hash& of) { return a != of && descends_from(of, a); };

  for (const auto& cand : recs) {
    if (!cand.new_content) continue;
    const Hash& c = cand.change;
    const Hash& x = *cand.new_content;
    bool current = true;
    for (const auto& q : recs) {
      if (q.change == c || q.old_content != x) continue;
      if (is_ancestor(c, q.change)) {
        current = false;
        break;
      }
      // Q replaced X as installed by another change it knew of, not C's.
      bool replaced_other = std::any_of(recs.begin(), recs.end(), [&](const ReplaceRecord& r) {
        return r.new_content == x && r.change != q.change && is_ancestor(r.change, q.change);
      });
      if (replaced_other) continue;
      if (is_ancestor(q.change, c)) continue;
      current = false;
      break;
    }
    if (current) out.emplace_back(c, x);
  }
  return out;
}

std::vector<Hash> State::binary_versions(const NodeId& node) const {
  std::vector<Hash> out;
  for (const auto& [change, content] : current_replacements(node)) out.push_back(content);
  hash::sort_unique_in_place(out);
  return out;
}

std::vector<Hash> State::replaced_versions(const NodeId& node, std::span<const Hash> contents) const {
  std::vector<Hash> out;
  auto it = replaces.find(node);
  if (it == replaces.end()) return out;
  for (const auto& r : it->second)
    if (r.new_content && std::find(contents.begin(), contents.end(), *r.new_content) != contents.end())
      out.push_back(r.change);
  hash::sort_unique_in_place(out);
  return out;
}

}  // namespace vek
