#pragma once
// What a command handler returns: an exit code, or an error that the program entry prints as
// one "error: ..." line before exiting with 1.
#include <expected>
#include <string>

#include "core/error/report.hpp"

namespace vek::cli {

using Outcome = std::expected<int, Report>;

inline std::unexpected<Report> fail(std::string message) { return std::unexpected(Report::msg(std::move(message))); }

// The error of a command whose handler is not in this build: "`vek bookmark create` is not
// available in this build yet".
inline std::unexpected<Report> not_available(const std::string& command) {
  return fail("`vek " + command + "` is not available in this build yet");
}

}  // namespace vek::cli
