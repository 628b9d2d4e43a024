// vek init: a new repository (or a bare one) in PATH or the current directory.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/error/io_error.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome init(const OptPath& path, bool bare) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  std::filesystem::path target = path ? cwd / *path : cwd;
  auto repo = bare ? repo::init_bare(target) : repo::init(target);
  if (!repo) return std::unexpected(Report::from(repo.error()));
  std::cout << ui::success("Initialized") << " " << (bare ? "bare " : "") << "vek repository in "
            << ui::bold_path(repo->root) << "\n";
  std::cout << ui::detail_row("bookmark", ui::green_bold(ui::escape_controls(repo->config.bookmark))) << "\n";
  std::cout << ui::detail_row("author", ui::magenta(ui::escape_controls(repo->config.author_name)) + " <" +
                                            ui::escape_controls(repo->config.author_email) + ">")
            << "\n";
  return 0;
}

}  // namespace vek::cli
