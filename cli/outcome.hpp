#pragma once
// What a command handler returns: an exit code, or an error that the program entry prints as
// one "error: ..." line before exiting with 1.
#include <expected>
#include <string>

#include "core/error/report.hpp"

namespace vek::cli {

using Outcome = std::expected<int, Report>;

inline std::unexpected<Report> fail(std::string message) { return std::unexpected(Report::msg(std::move(message))); }

}  // namespace vek::cli
