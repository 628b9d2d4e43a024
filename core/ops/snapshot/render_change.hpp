#pragma once
// A change as people read it: one line per tree op, the files it edits, then every edited
// line behind "+" or "-".
#include <functional>
#include <optional>
#include <string>

#include "core/objects/types.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

// `state` is the state the change applies to and `view` that state's tree entries.
std::string file_changes(const Change& change, const State& state, const TreeEntries& view);

// The same with the text of each deleted line from `line_text` (none: shown as unknown), for
// callers that hold that state's tree but not its file graphs.
using LineTextOf = std::function<std::optional<ByteView>(const NodeId& node, const AtomId& atom)>;
std::string file_changes(const Change& change, const LineTextOf& line_text, const TreeEntries& view);

// The same with deleted lines of a node without a built graph read from its view.
std::string file_changes(const Change& change, const State& state, const TreeEntries& view, const BaseViews& views);

// One part of a larger change: `whole` is the nodes the larger change creates. They are named
// by the paths it gives them, and an edit of one is listed as an added file ("A").
std::string file_changes(const Change& part, const State& state, const TreeEntries& view, const CreatedNodeMap& whole);

}  // namespace vek::snapshot
