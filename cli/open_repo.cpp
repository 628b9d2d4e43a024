#include "cli/open_repo.hpp"

#include <filesystem>
#include <system_error>

namespace vek::cli {

std::expected<Repo, Report> open_repo() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  // The kernel's current directory has no links or dots left to resolve.
  auto repo = Repo::open_resolved(cwd, fs::posix());
  if (!repo) return std::unexpected(Report::from(repo.error()).context("opening repository"));
  return std::move(*repo);
}

Report message_file_error(const std::string& path, IoError err) {
  return Report::msg("reading the message from " + path + ": " + err.to_string());
}

}  // namespace vek::cli
