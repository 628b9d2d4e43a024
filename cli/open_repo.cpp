/*
 * Opens the repository around the current directory and turns failures into reports that can be
 * printed. open_repo gives the warnings about damaged pack indexes itself, after a successful
 * open, so a handler that leaves `warn_aside` on need not call warn_aside_packs.
 */
#include "cli/open_repo.hpp"

#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/sync/remote.hpp"

namespace vek::cli {

void warn_aside_packs(const Repo& repo) {
  // The path and the problem text are escaped because a file name may hold terminal controls.
  for (const AsidePack& a : repo.store.aside_packs())
    std::cerr << ui::yellow("warning:") << " " << ui::escape_path(a.idx_path.string()) << " is damaged ("
              << ui::escape_controls(a.problem)
              << "); the objects of its pack are left aside until `vek gc` rebuilds it\n";
}

std::expected<Repo, Report> open_repo(bool warn_aside) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  // The kernel's current directory has no links or dots left to resolve.
  auto repo = Repo::open_resolved(cwd, fs::posix(), sync::open_options());
  if (!repo) return std::unexpected(Report::from(repo.error()).context("opening repository"));
  if (warn_aside) warn_aside_packs(*repo);
  return std::move(*repo);
}

Report message_file_error(const std::string& path, IoError err) {
  return Report::msg("reading the message from " + path + ": " + err.to_string());
}

}  // namespace vek::cli
