#pragma once
// Paths on the command line are relative to the repository root. A path typed relative to
// the current directory instead ("./Makefile", or "file" from a subdirectory) fails as unknown;
// the failure then says so and shows the root-relative form.
#include <string_view>

#include "cli/outcome.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// The report with " (paths are relative to the repository root: REL)" after its last text,
// when `typed` names an existing file from the current directory whose root-relative form REL
// differs from it; the report unchanged otherwise.
[[nodiscard]] Report with_root_hint(Report report, const Repo& repo, std::string_view typed);

}  // namespace vek::cli
