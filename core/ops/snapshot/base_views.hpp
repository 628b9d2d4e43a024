#pragma once
// The views a snapshot read in place of building base graphs (core/repo/file_views.hpp), by
// node. A node here has no built graph in the base state: what follows the snapshot asks the
// view for its lines instead.
#include <memory>
#include <unordered_map>

#include "core/graph/file_view.hpp"
#include "core/objects/types.hpp"

namespace vek::snapshot {

using BaseViews = std::unordered_map<NodeId, std::shared_ptr<const FileView>>;

}  // namespace vek::snapshot
