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
// "opening repository"; a current directory that cannot be read is reported as it is. A pack
// left aside for its damaged index is told on standard error, unless `warn_aside` is off (the
// checks that report it themselves).
[[nodiscard]] std::expected<Repo, Report> open_repo(bool warn_aside = true);

// "warning: {index} is damaged ({problem}); the objects of its pack are left aside until `vek gc`
// rebuilds it", one line per pack left aside.
void warn_aside_packs(const Repo& repo);

// "reading the message from {path}: {io error}".
Report message_file_error(const std::string& path, IoError err);

}  // namespace vek::cli
