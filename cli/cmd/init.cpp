// vek init: a new repository (or a bare one) in PATH or the current directory.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/error/io_error.hpp"
#include "core/identity/identity.hpp"
#include "core/ops/trust/keys.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

// The author the changes will carry: the identity's name and e-mail. Without an identity they
// carry none, whatever name is configured, and the row says so.
std::string author_text(Repo& repo) {
  if (!repo.config.author_key)
    return ui::dim("none: changes carry no author until you create an identity with `vek identity create`");
  auto identity = trust::identity(repo, *repo.config.author_key);
  if (!identity) return ui::magenta(repo.config.author_key->to_hex_prefix(12));
  return ui::magenta(ui::escape_controls(identity->name)) + " <" + ui::escape_controls(identity->email) + ">";
}

}  // namespace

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
  std::cout << ui::detail_row("author", author_text(*repo)) << "\n";
  return 0;
}

}  // namespace vek::cli
