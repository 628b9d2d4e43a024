/*
 * Applies a set of changes with an iterative depth-first walk, sharing one `done` set across all
 * starting points.
 */
#include "core/state/apply_order.hpp"

#include <set>
#include <utility>
#include <vector>

namespace vek::state {

void apply_dependencies_first(State& state, const std::map<Hash, StreamedChange>& changes) {
  std::set<Hash> done;
  for (const auto& [start, unused] : changes) {
    std::vector<std::pair<Hash, bool>> stack{{start, false}};
    while (!stack.empty()) {
      auto [h, expanded] = stack.back();
      stack.pop_back();
      // Two dependents can each stack the same change before it is applied; the later pop is
      // dropped here.
      if (done.contains(h)) continue;
      const StreamedChange& c = changes.at(h);
      if (expanded) {
        done.insert(h);
        state.apply_change(h, c.change, c.texts);
        continue;
      }
      // Goes back on the stack below its dependencies, so its expanded pop comes after theirs.
      stack.emplace_back(h, true);
      for (const Hash& d : c.change.deps)
        if (changes.contains(d) && !done.contains(d)) stack.emplace_back(d, false);
    }
  }
}

}  // namespace vek::state
