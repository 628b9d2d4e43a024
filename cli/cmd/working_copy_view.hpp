#pragma once
// What `vek status` and `vek resolve` share: the letters of changed paths, the conflict
// report of a snapshot, and the state of one conflicted file as the changed paths tell it.
#include <string>
#include <string_view>
#include <vector>

#include "core/repo/hooks.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/path_change.hpp"
#include "core/ops/snapshot/snapshot.hpp"

namespace vek::cli {

// "A", "M", "D", "R", "X", "C!" or "V".
std::string_view status_letter(PathChangeKind kind);

std::vector<hooks::PathStatus> path_statuses(const std::vector<PathChange>& changes);

// The conflict report document of the snapshot, without a line end.
std::string conflict_report_json(const Repo& repo, const WorkingCopySnapshot& snap, std::uint64_t heads);

// The kind of the first changed path with this path, if any.
const PathChange* first_change(const std::vector<PathChange>& changes, std::string_view path);

}  // namespace vek::cli
