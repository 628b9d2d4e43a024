#pragma once
// The conflict report: the one JSON document of `vek status --json` and `vek resolve --json`,
// with the workspace's bookmark and working-copy change, the changed paths and every conflict
// of the base state with the changes behind it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"
#include "core/repo/hooks.hpp"
#include "core/state/materialize.hpp"

namespace vek::checkout {

struct ConflictReportInput {
  std::string_view bookmark;
  ChangeId working_copy{};
  std::uint64_t heads = 0;  // of the state the current bookmark names
  const MaterializedState* rendered = nullptr;
  std::span<const hooks::PathStatus> paths;  // path order; status is the change kind's name
  const State* base = nullptr;
};

// A file conflict's kind: "text" (a conflict section), "replace" (two or more versions), or
// none for a file without conflict (as State::has_conflicts counts them).
std::optional<std::string_view> file_conflict_kind(const MaterializedFile& file);

// The document, one line of compact JSON without a line end.
std::string conflict_report(const ConflictReportInput& in);

}  // namespace vek::checkout
