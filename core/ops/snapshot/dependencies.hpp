#pragma once
// What a new change depends on: the changes that made the content it touches, not simply the
// change before it.
#include <vector>

#include "core/objects/types.hpp"
#include "core/state/state.hpp"

namespace vek::snapshot {

// Sorted ascending, unique, never the all-zero hash. Loads nothing: a delete in a file whose
// graph the state has not built gets no dependencies on the lines after the deleted ones.
std::vector<Hash> dependencies_of(const Change& change, const State& state);

}  // namespace vek::snapshot
