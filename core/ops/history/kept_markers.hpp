#pragma once
// Files edited with their conflict markers left in: the snapshot records no edit for them (the
// conflict stays open), so what was typed is shown here, against the rendered conflict.
#include <string>

#include "core/error/error.hpp"

namespace vek {

class Repo;
struct WorkingCopySnapshot;

namespace history {

// For each path the snapshot found edited with markers left: a "--- PATH (…)" line saying the
// markers remain, then the lines the file lost behind "-" and gained behind "+" against the
// rendering. Empty when there is none.
[[nodiscard]] Result<std::string> kept_markers_text(Repo& repo, const WorkingCopySnapshot& snap);

}  // namespace history
}  // namespace vek
