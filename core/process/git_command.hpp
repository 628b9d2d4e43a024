#pragma once
// The one way a `git` child is set up: every Git repository we look at or write is reached
// through git itself, and always the repository named, never one the environment or the
// directories above point at.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/process/process.hpp"

namespace vek::process {

// `git -c core.fsmonitor=false -C DIR ARGS`: git found on PATH, the variables that would point
// it at another repository removed from its environment, and discovery stopped above DIR, so
// that DIR is the repository or nothing is. "running git: …" when git is not found.
[[nodiscard]] Result<Command> git_command(const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace vek::process
