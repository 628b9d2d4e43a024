#pragma once
// Hands one parsed command to exactly one handler.
#include "cli/outcome.hpp"
#include "cli/records.hpp"

namespace vek::cli {

[[nodiscard]] Outcome dispatch(Command command);

// The commit message as `-m` gives it, or read whole from the `-F` file or from standard input.
[[nodiscard]] Outcome read_commit_message(const OptText& message, const OptPath& file, std::string& out);

}  // namespace vek::cli
