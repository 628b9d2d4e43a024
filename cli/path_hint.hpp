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

// A failure of lock or unlock: an I/O failure's text already names the path and the system's
// reason, so its cause (the same reason again) is left out.
[[nodiscard]] Report lock_report(const Error& error);

}  // namespace vek::cli
