// vek commit: records the working copy, the named paths, numbered hunks or hunks chosen at a
// prompt as a new change on the current bookmark.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

#include "cli/cmd/hunk_lines.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/notices.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/util/utf8.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

namespace {

std::unexpected<Report> core_error(const Error& e) { return std::unexpected(Report::from(e)); }

std::vector<std::uint32_t> hunk_numbers(const IndexList& list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  // A number beyond any listing names no hunk, as the core treats it.
  for (auto n : list)
    out.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max())));
  return out;
}

// The hunks chosen one by one at the prompt, in the order accepted.
std::expected<std::vector<std::uint32_t>, Report> ask_hunks(const std::vector<snapshot::Hunk>& hunks) {
  std::vector<std::uint32_t> chosen;
  bool all = false;
  const std::size_t n = hunks.size();
  for (std::size_t k = 1; k <= n; ++k) {
    const auto& h = hunks[k - 1];
    if (all) {
      chosen.push_back(h.index);
      continue;
    }
    std::cout << ui::heading("hunk " + std::to_string(k) + " of " + std::to_string(n)) << " " << ui::bold(ui::escape_path(h.path))
              << " " << ui::dim("(#" + std::to_string(h.index) + ")") << "\n";
    print_hunk_text(std::cout, h.text);
    for (;;) {
      std::cout << ui::yellow("Commit this hunk? [y]es [n]o [a]ll remaining [q]uit:") << " ";
      std::cout.flush();
      if (!std::cout) return std::unexpected(Report::msg("writing to standard output failed"));
      std::string line;
      if (!std::getline(std::cin, line)) {
        if (std::cin.bad()) return std::unexpected(Report::msg("reading standard input failed"));
        return std::unexpected(Report::msg("aborted"));
      }
      std::string_view answer = utf8::trim(line);
      if (answer.empty() || answer == "n" || answer == "N") break;
      if (answer == "y" || answer == "Y") {
        chosen.push_back(h.index);
        break;
      }
      if (answer == "a" || answer == "A") {
        chosen.push_back(h.index);
        all = true;
        break;
      }
      if (answer == "q" || answer == "Q") return std::unexpected(Report::msg("aborted; nothing committed"));
    }
  }
  return chosen;
}

Outcome commit_and_report(Repo& repo, const Text& message, const std::vector<Hash>& deps,
                          const CommitSelection& selection) {
  auto spin = ui::spinner("Committing\u2026");
  auto committed = commit::commit(repo, message, deps, selection);
  if (!committed) return core_error(committed.error());
  const Hash* id = &committed->id;
  // The commit is recorded from here on: nothing that fails below makes it a failure.
  std::vector<std::string> warnings = std::move(committed->warnings);
  // The change id as the commit made it: nothing is read back for the summary.
  std::string summary = ui::success("Committed") + " ";
  summary += ui::cyan_bold(committed->change_id.to_hex_prefix(8)) + " ";
  summary += ui::dim("#" + id->to_hex_prefix(12)) + "  " + ui::bold(ui::subject_line(message));
  ui::finish_spinner(std::move(spin), summary);
  auto warn = [](const std::string& w) {
    std::cerr << ui::yellow("warning:") << " " << ui::escape_controls(w) << "\n";
  };
  // After the summary: the commit stands, these only tell what did not happen around it.
  for (const auto& w : warnings) warn(w);
  // Without an identity the change names no author; said once, not at every commit.
  if (!repo.config.author_key && repo::first_notice(repo, "no-author"))
    warn("this change has no author: no identity is configured. Create one with `vek identity create`; "
         "your later changes carry it (said once in this repository)");

  if (selection.kind != CommitSelection::Kind::Whole) {
    std::size_t left = 0;
    if (committed->left) {
      // The selection took everything: a snapshot now would find nothing left and record nothing.
      left = *committed->left;
    } else {
      auto rest = snapshot::snapshot_for(repo, "vek commit");
      if (!rest) {
        warn("the paths left uncommitted could not be counted: " + rest.error().to_string());
        return 0;
      }
      left = rest->path_changes.size();
    }
    if (left >= 1)
      std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " "
                << ui::dim(ui::count_noun(left, "path") + " left uncommitted") << "\n";
  }
  return 0;
}

}  // namespace

Outcome commit(const Text& message, const TextList& depends_on, const TextList& paths, bool interactive,
               const IndexList& hunks) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));

  std::vector<Hash> deps;
  for (const auto& spec : depends_on) {
    auto h = history::resolve_change(*repo, spec);
    if (!h) return core_error(h.error());
    deps.push_back(*h);
  }

  CommitSelection selection;
  if (!hunks.empty()) {
    selection = CommitSelection::of_hunks(hunk_numbers(hunks));
  } else if (!interactive) {
    selection = paths.empty() ? CommitSelection::whole() : CommitSelection::of_paths(paths);
  } else {
    // The working-copy lock is held from the listing to the recording, so that what is
    // committed is exactly what was shown and approved.
    auto lock = repo->lock_working_copy();
    if (!lock) return core_error(lock.error());
    auto listed = snapshot::working_copy_hunks(*repo);
    if (!listed) return core_error(listed.error());
    auto& list = listed->second;
    if (list.empty()) return fail(std::string(commit::kNothingToCommit));
    select_hunks(list, paths);
    auto chosen = ask_hunks(list);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (chosen->empty()) return fail("no hunks chosen; nothing committed");
    selection = CommitSelection::of_hunks(std::move(*chosen));
    return commit_and_report(*repo, message, deps, selection);
  }
  return commit_and_report(*repo, message, deps, selection);
}

}  // namespace vek::cli
