// vek git fetch and vek git push: one branch exchanged with a Git remote through its mirror.
#include <iostream>

#include "cli/cmd/git_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/git/remote.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Opens the repository, has the core fetch the branch, and turns the summary into one of two
// messages. Failing to open or to fetch returns the report before anything goes to stdout.
Outcome git_fetch(const Text& url, const Text& branch) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // These escaped copies are for messages only; the fetch below takes the url and branch as given.
  // Escaping keeps control characters in either one from reaching the terminal.
  const std::string shown = ui::escape_controls(git::shown_url(url)), b = ui::escape_controls(branch);
  ui::Spinner spinner = ui::spinner("Fetching " + shown + " " + b + "\u2026");
  auto summary = git::git_fetch(*repo, url, branch);
  if (!summary) return std::unexpected(Report::from(summary.error()));
  spinner.clear();
  // With no new commits, the counts and the working copy hint are left out, as there is nothing to
  // check out.
  if (summary->commits == 0) {
    std::cout << ui::success("Fetched") << ' ' << ui::dim("nothing new from " + shown + " " + b) << '\n';
  } else {
    std::cout << ui::success("Fetched") << ' ' << ui::count_noun(summary->commits, "new commit") << " ("
              << summary->merges << " merges) from " << ui::bold(shown) << ' ' << ui::green_bold(b) << ui::separator()
              << ui::green_bold(ui::escape_controls(repo->config.bookmark)) << " now has "
              << ui::count_noun(summary->heads, "head") << '\n';
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << ' '
              << ui::dim(summary->checked_out ? "working copy updated" : "run vek checkout to update the working copy")
              << '\n';
  }
  // Stands outside both branches, so the submodule note depends on the pin count alone.
  if (summary->pins > 0) std::cout << submodule_note(summary->pins) << '\n';
  return 0;
}

// Mirrors git_fetch: same opening, same escaped names, raw arguments to the core. Zero new commits
// is no special case here: the line then reads 0 beside the count already there.
Outcome git_push(const Text& url, const Text& branch) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const std::string shown = ui::escape_controls(git::shown_url(url)), b = ui::escape_controls(branch);
  ui::Spinner spinner = ui::spinner("Pushing to " + shown + " " + b + "\u2026");
  auto summary = git::git_push(*repo, url, branch);
  if (!summary) return std::unexpected(Report::from(summary.error()));
  spinner.clear();
  std::cout << ui::success("Pushed") << ' ' << ui::count_noun(summary->exported, "new commit") << " to "
            << ui::bold(shown) << ' ' << ui::green_bold(b) << ' '
            << ui::dim("(" + std::to_string(summary->already_exported) + " already there)") << '\n';
  return 0;
}

}  // namespace vek::cli
