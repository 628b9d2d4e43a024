#pragma once
// What a new change depends on: the changes that made the content it touches, not simply the
// change before it.
#include <vector>

#include "core/objects/types.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/state/state.hpp"

namespace vek::snapshot {

// Sorted ascending, unique, never the all-zero hash. Loads nothing: a delete in a file whose
// graph the state has not built gets no dependencies on the lines after the deleted ones.
std::vector<Hash> dependencies_of(const Change& change, const State& state);
// The same where the lines after deleted ones of a file without a built graph come from its
// view; `views_cover` must hold.
std::vector<Hash> dependencies_of(const Change& change, const State& state, const BaseViews& views);
// The nodes the change deletes lines of that have a view but no built graph, where some
// deleted line is not an alive line of the view: only the graph knows what follows those.
std::vector<NodeId> nodes_views_miss(const Change& change, const State& state, const BaseViews& views);

}  // namespace vek::snapshot
