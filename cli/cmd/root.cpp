// vek root: the working copy's root, or with --json its root, workspace and bookmark. Outside a
// repository it prints nothing (null with --json) and exits with 1, for scripts and prompts.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "core/error/io_error.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/repo/repo.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome root(bool json) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  auto repo = Repo::open_resolved(cwd, fs::posix(), sync::open_options());
  if (!repo) {
    if (json) std::cout << "null\n";
    return 1;
  }
  if (json)
    std::cout << json_object({{"root", json_string(utf8::lossy(repo->root.native()))},
                              {"workspace", json_string(repo->workspace_id.to_hex())},
                              {"bookmark", json_string(repo->config.bookmark)}})
              << "\n";
  else
    std::cout << repo->root.native() << "\n";
  return 0;
}

}  // namespace vek::cli
