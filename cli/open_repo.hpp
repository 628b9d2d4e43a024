#pragma once
// The one way a handler opens the repository that contains the current directory, and the
// error for an unreadable commit-message file.
#include <expected>
#include <string>

#include "core/error/io_error.hpp"
#include "core/error/report.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Searches upward from the current directory. Failures of opening carry the context
// "opening repository"; a current directory that cannot be read is reported as it is.
[[nodiscard]] std::expected<Repo, Report> open_repo();

// "reading the message from {path}: {io error}".
Report message_file_error(const std::string& path, IoError err);

}  // namespace vek::cli
