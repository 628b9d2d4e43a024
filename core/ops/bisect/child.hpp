#pragma once
// The test command of `vek bisect run`: started directly (no shell), in the working copy's
// root, with our environment and our standard streams, so its output reaches the terminal.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.hpp"

namespace vek::bisect {

// The command's exit status; -1 when a signal ended it. "running {}: {}" when it cannot be
// started or waited for.
[[nodiscard]] Result<int> run_child(const std::vector<std::string>& words, const std::filesystem::path& cwd);

}  // namespace vek::bisect
