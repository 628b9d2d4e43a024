// vek git import: a new repository at DEST holding a Git branch's history as changes.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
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

namespace {

namespace stdfs = std::filesystem;

// What the import is about to make at DEST, so that a failure can take it back: the outermost
// directory it creates, or else whether DEST held anything (then only `.vek` is ours).
struct Made {
  stdfs::path created;
  bool held_files = false;
};

Made about_to_make(const stdfs::path& dest) {
  Made made;
  std::error_code ec;
  for (stdfs::path p = dest.lexically_normal(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (stdfs::exists(stdfs::symlink_status(p, ec))) break;
    made.created = p;
  }
  if (made.created.empty()) made.held_files = !stdfs::is_empty(dest, ec) || ec;
  return made;
}

// Takes back a failed import: the directories it created, else the repository and what its
// checkout wrote into an empty directory, else only the repository. Links are removed, not
// followed.
void undo_import(const stdfs::path& dest, const Made& made) {
  std::error_code ec;
  if (!made.created.empty()) {
    stdfs::remove_all(made.created, ec);
  } else if (made.held_files) {
    stdfs::remove_all(dest / ".vek", ec);
  } else {
    for (const auto& entry : stdfs::directory_iterator(dest, ec)) {
      std::error_code each;
      stdfs::remove_all(entry.path(), each);
    }
  }
}

}  // namespace

Outcome git_import(const Path& git_dir, const Path& dest, const Text& branch) {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(Report::msg(IoError::from_errno(ec.value()).to_string()));
  const stdfs::path target = cwd / dest;
  const Made made = about_to_make(target);
  auto opened = repo::init(target);
  if (!opened) return std::unexpected(Report::from(opened.error()));
  std::optional<Repo> repo(std::move(*opened));
  const auto started = std::chrono::steady_clock::now();
  ui::Spinner spinner = ui::spinner("Importing " + ui::escape_controls(git_dir.string()) + " " + ui::escape_controls(branch) + "\u2026");
  auto summary = git::git_import_checked(*repo, git_dir, branch);
  if (!summary) {
    // Nothing of a failed import stays: the corrected command can run at once.
    Report failed = Report::from(summary.error());
    repo.reset();
    undo_import(target, made);
    return std::unexpected(std::move(failed));
  }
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
