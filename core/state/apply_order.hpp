#pragma once
// Applying a set of read changes to a state, each after the dependencies the set holds.
#include <map>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/state/state.hpp"

namespace vek::state {

void apply_dependencies_first(State& state, const std::map<Hash, StreamedChange>& changes);

}  // namespace vek::state
