#include "cli/open_repo.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vek::cli {

std::expected<std::shared_ptr<Repo>, Report> open_repo() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  // The repository core is not part of this build yet: say so rather than pretend.
  return std::unexpected(Report::msg("the repository core is not available in this build yet").context("opening repository"));
}

Report message_file_error(const std::string& path, IoError err) {
  return Report::msg("reading the message from " + path + ": " + err.to_string());
}

}  // namespace vek::cli
