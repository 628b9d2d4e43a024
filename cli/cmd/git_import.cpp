// vek git import: a new repository at DEST holding a Git branch's history as changes.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cli/cmd/git_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/error/io_error.hpp"
#include "core/ops/git/import.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome git_import(const Path& git_dir, const Path& dest, const Text& branch) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  auto repo = repo::init(cwd / dest);
  if (!repo) return std::unexpected(Report::from(repo.error()));
  const auto started = std::chrono::steady_clock::now();
  ui::Spinner spinner = ui::spinner("Importing " + ui::escape_controls(git_dir.string()) + " " + ui::escape_controls(branch) + "\u2026");
  auto summary = git::git_import_checked(*repo, git_dir, branch);
  if (!summary) return std::unexpected(Report::from(summary.error()));
  spinner.clear();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::cout << ui::success("Imported") << ' ' << ui::count_noun(summary->commits, "commit") << " ("
            << summary->merges << " merges) from " << ui::bold_path(git_dir) << ' '
            << ui::green_bold(ui::escape_controls(branch)) << " into " << ui::bold_path(repo->root) << ' '
            << ui::dim("in " + duration_text(elapsed) + "; " + ui::escape_controls(repo->config.bookmark) +
                       " now has " + ui::count_noun(summary->heads, "head"))
            << '\n';
  // The directory held files of its own: they were recorded, not overwritten.
  if (summary->commits > 0 && !summary->checked_out)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
              << ui::dim("the files already in " + ui::escape_controls(repo->root.string()) +
                         " are kept as uncommitted changes; run vek checkout to update the working copy")
              << '\n';
  if (summary->pins > 0) std::cout << submodule_note(summary->pins) << '\n';
  return 0;
}

}  // namespace vek::cli
