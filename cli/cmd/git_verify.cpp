// vek git verify: every commit of a Git branch rebuilt from the imported changes and compared.
#include <chrono>
#include <iostream>

#include "cli/cmd/git_texts.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/git/verify.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Has the core rebuild and compare the commits, then reports one of three ways: an error if the
// check could not run, exit code 1 if it ran and found differences, 0 if all matched.
Outcome git_verify(const Path& git_dir, const Text& branch, std::optional<std::size_t> last) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  const auto started = std::chrono::steady_clock::now();
  ui::Spinner spinner =
      ui::spinner("Rebuilding every commit of " + ui::escape_controls(git_dir.string()) + " " + ui::escape_controls(branch) + "\u2026");
  // Without a limit this stays empty, which is distinct from a limit of 0.
  std::optional<std::uint64_t> n;
  if (last) n = *last;
  auto report = git::git_verify(*repo, git_dir, branch, n);
  if (!report) return std::unexpected(Report::from(report.error()));
  spinner.clear();
  // Differences are a result, not an error: they go to stdout, one line each, with the totals
  // last. The messages are escaped because they are printed to a terminal.
  if (!report->differences.empty()) {
    for (const auto& [commit, message] : report->differences)
      std::cout << ui::red_bold(ui::glyph(ui::glyphs::kFailure)) << ' ' << ui::escape_controls(message) << '\n';
    std::cout << report->differences.size() << " differences in " << report->commits << " commits checked\n";
    return 1;
  }
  const std::string secs = seconds_text(std::chrono::steady_clock::now() - started);
  // Followed commits are part of the total, so they are subtracted: 120 commits with 20 followed
  // prints "The last 100 commits reproduced (20 followed)". With none followed the claim covers
  // every commit.
  if (report->followed > 0)
    std::cout << ui::success("The last " + std::to_string(report->commits - report->followed) + " commits reproduced (" +
                             std::to_string(report->followed) + " followed), " + std::to_string(report->files) +
                             " files compared, in " + secs + "s")
              << '\n';
  else
    std::cout << ui::success("Every commit reproduced: " + std::to_string(report->commits) + " commits, " +
                             std::to_string(report->files) + " files compared, in " + secs + "s")
              << '\n';
  return 0;
}

}  // namespace vek::cli
