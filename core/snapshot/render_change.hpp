#pragma once
// A change as people read it: one line per tree op, the files it edits, then every edited
// line behind "+" or "-".
#include <string>

#include "core/objects/types.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

// `state` is the state the change applies to and `view` that state's tree entries.
std::string file_changes(const Change& change, const State& state, const TreeEntries& view);

}  // namespace vek::snapshot
