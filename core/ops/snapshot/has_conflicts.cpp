// The one conflict test of a rendered state, shared by the snapshot, commit and the conflict
// report.
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"

namespace vek {

bool State::has_conflicts(const MaterializedState& rendered) {
  if (!rendered.problems.empty()) return true;
  for (const auto& [path, f] : rendered.files)
    if (f.kind != NodeKind::Dir && f.is_conflicted()) return true;
  return false;
}

}  // namespace vek
