// vek resolve: which conflicts of the working copy's base the current files resolve.
#include <iostream>

#include "cli/cmd/working_copy_view.hpp"
#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "cli/open_repo.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/tree/problem_text.hpp"

namespace vek::cli {

Outcome resolve(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // The snapshot comes first because the answer must describe the files as they are now. It
  // supplies both sides of the comparison: the rendered base and the changes to its paths.
  auto snap = snapshot::snapshot_plain(*repo, "vek resolve");
  if (!snap) return std::unexpected(Report::from(snap.error()));
  const bool conflicted = State::has_conflicts(snap->rendered);

  if (json) {
    auto heads = repo->current_bookmark_state();
    if (!heads) return std::unexpected(Report::from(heads.error()));
    std::cout << conflict_report_json(*repo, *snap, heads->size()) << "\n";
    return conflicted ? 2 : 0;
  }
  if (!conflicted) {
    std::cout << "The working copy's base has no conflicts.\n";
    return 0;
  }
  bool remaining = false;
  for (const auto& [path, file] : snap->rendered.files) {
    if (!file.is_conflicted()) continue;
    const PathChange* pc = first_change(snap->path_changes, path);
    // This default also covers a conflicted file without any recorded change. All labels,
    // including "tree" below, are padded to 11 columns so that the paths line up.
    std::string_view label = "unresolved ";
    if (pc && pc->kind == PathChangeKind::Resolved) label = "resolved   ";
    else if (pc && pc->kind == PathChangeKind::ConflictEdited) label = "markers    ";
    // The comparison includes the padding, so a change to the label's width has to be made here
    // too, or resolved files would count as remaining.
    if (label != "resolved   ") remaining = true;
    std::cout << label << ui::escape_path(path) << "\n";
  }
  const tree::ProblemTexts texts(snap->base.tree, *snap->rendered.entries, snap->rendered.problems);
  // Problems of the tree itself have no file label to check: each one listed counts as remaining.
  for (const auto& p : snap->rendered.problems) {
    std::cout << "tree       " << texts.of(p).line() << "\n";
    remaining = true;
  }
  // Code 2 sets open conflicts apart from success.
  if (remaining) return 2;
  std::cout << "All conflicts are resolved; `vek commit` will record the resolution.\n";
  return 0;
}

}  // namespace vek::cli
