// vek status: the changed paths of the working copy and the conflicts of its base.
#include <algorithm>
#include <iostream>

#include "cli/cmd/working_copy_view.hpp"
#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/spinner.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/repo/base_standing.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/tree/problem_text.hpp"
#include "core/util/process_tricks.hpp"

namespace vek::cli {

namespace {

std::unexpected<Report> core_error(const Error& e) { return std::unexpected(Report::from(e)); }

void print_header(const Repo& repo, const ChangeId& working_copy, std::size_t heads) {
  std::cout << ui::dim("On") << " " << ui::green_bold(repo.config.bookmark) << ui::separator() << "working copy "
            << ui::cyan_bold(working_copy.to_hex_prefix(8)) << ui::separator()
            << ui::dim(ui::count_noun(heads, "head")) << "\n";
}

void print_clean() {
  std::cout << "  " << ui::green(ui::glyph(ui::glyphs::kSuccess)) << " "
            << ui::dim("nothing to commit, working copy clean") << "\n";
}

// With conflicts in the base nothing is clean, whatever the files: the conflicts follow.
void print_changes(const std::vector<PathChange>& changes, bool conflicted) {
  if (changes.empty()) {
    if (!conflicted) print_clean();
    return;
  }
  std::cout << "\n";
  for (const auto& pc : changes)
    std::cout << "  " << ui::change_kind_label(status_letter(pc.kind)) << " " << ui::bold(ui::escape_path(pc.path)) << "\n";
}

void print_conflicts_heading() {
  std::cout << "\n"
            << ui::red_bold(ui::heading("Conflicts")) << " "
            << ui::dim("edit the marked files, or the .vek-conflict-N candidates, then commit") << "\n";
}

// One line per conflicted file, saying what the working copy made of it.
void print_conflicted_file(const std::string& path, const std::vector<PathChange>& changes) {
  const PathChange* pc = first_change(changes, path);
  std::string state;
  if (pc && pc->kind == PathChangeKind::ConflictEdited)
    state = ui::yellow(std::string(ui::glyph(ui::glyphs::kMarkers)) + " markers remain");
  else if (pc && pc->kind == PathChangeKind::Resolved)
    state = ui::green(std::string(ui::glyph(ui::glyphs::kSuccess)) + " resolved in working copy");
  else
    state = ui::red_bold(std::string(ui::glyph(ui::glyphs::kConflict)) + " unresolved");
  std::cout << "  " << ui::bold(ui::escape_path(path)) << "  " << state << "\n";
}

void print_conflicts(const WorkingCopySnapshot& snap) {
  print_conflicts_heading();
  const tree::ProblemTexts texts(snap.base.tree, *snap.rendered.entries, snap.rendered.problems);
  for (const auto& p : snap.rendered.problems)
    std::cout << "  " << ui::red_bold(ui::glyph(ui::glyphs::kConflict)) << " " << texts.of(p).line() << "\n";
  for (const auto& [path, file] : snap.rendered.files)
    if (file.is_conflicted()) print_conflicted_file(path, snap.path_changes);
}

// Said when the bookmark no longer names the working copy's base: a push received into this
// repository, a commit in another workspace on the same bookmark, a land or pull that could not
// update the files. The files then lack the bookmark's changes though nothing is uncommitted.
void print_standing(Repo& repo, const std::vector<Hash>& base, const std::vector<Hash>& heads) {
  const repo::BaseStanding standing = repo::base_standing(repo, base, heads);
  if (standing == repo::BaseStanding::OnHeads) return;
  const std::string name = ui::escape_controls(repo.config.bookmark);
  const std::string where = standing == repo::BaseStanding::Ahead ? name + " is ahead of the working copy's base"
                                                                  : name + " has moved away from the working copy's base";
  std::cout << "  " << ui::yellow(std::string(ui::glyph(ui::glyphs::kWarning)) + " " + where) << ui::dim("; run `vek checkout` to update the working copy")
            << "\n";
}

std::vector<Hash> sorted(std::vector<Hash> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The current bookmark's heads in the operation that the working-copy change was just read
// from, without reading the operation head again.
Result<std::vector<Hash>> heads_in_read_op(Repo& repo) {
  if (repo.op_cache) return repo.read_bookmark_state(repo.op_cache->second->view.bookmarks, repo.config.bookmark);
  return repo.current_bookmark_state();
}

}  // namespace

Outcome status(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));

  if (!json) {
    // The manifest can prove the working copy unchanged without a snapshot.
    auto clean = snapshot::manifest_status(*repo);
    if (!clean) return core_error(clean.error());
    if (*clean) {
      auto wc = repo->working_copy_change();
      if (!wc) return core_error(wc.error());
      auto heads = heads_in_read_op(*repo);
      if (!heads) return core_error(heads.error());
      print_header(*repo, wc->second.change_id, heads->size());
      // Nothing uncommitted: the change depends on exactly the heads of its base.
      print_standing(*repo, sorted(wc->second.deps), sorted(*heads));
      print_clean();
      return 0;
    }
    // Uncommitted work or conflicts that the last snapshot recorded, with the files still as
    // it found them: its answer is what a snapshot now would give.
    if (auto proven = snapshot_record::prove_for_reader(*repo)) {
      auto heads = heads_in_read_op(*repo);
      if (!heads) return core_error(heads.error());
      const auto& record = proven->record;
      print_header(*repo, proven->change.change_id, heads->size());
      // Edits add dependencies below the base's heads: a bookmark whose heads are all among
      // them is taken as the base.
      const std::vector<Hash> deps = sorted(proven->change.deps), bookmark = sorted(*heads);
      if (!std::ranges::includes(deps, bookmark)) print_standing(*repo, deps, bookmark);
      print_changes(record.path_changes, !record.conflicted_paths.empty());
      if (record.conflicted_paths.empty()) return 0;
      print_conflicts_heading();
      for (const auto& path : record.conflicted_paths) print_conflicted_file(path, record.path_changes);
      return 2;
    }
  }

  auto spin = ui::spinner("Snapshotting the working copy\u2026");
  auto snap = snapshot::snapshot_reading(*repo, "vek status");
  if (!snap) return core_error(snap.error());
  auto heads = repo->current_bookmark_state();
  if (!heads) return core_error(heads.error());
  spin.clear();
  const bool conflicted = State::has_conflicts(snap->rendered);

  if (json) {
    // The report names the changes on each side of a conflict, which a file served from its
    // kept rendering cannot tell without its graph.
    if (conflicted) {
      std::vector<NodeId> unbuilt;
      for (const auto& [path, file] : snap->rendered.files)
        if (file.is_conflicted() && snap->base.deferred && snap->base.deferred->contains(file.node))
          unbuilt.push_back(file.node);
      if (auto built = repo->load_file_graphs(snap->base, unbuilt); !built) return core_error(built.error());
    }
    std::cout << conflict_report_json(*repo, *snap, heads->size()) << "\n";
    return conflicted ? 2 : 0;
  }
  print_header(*repo, snap->change.change_id, heads->size());
  print_standing(*repo, sorted(snap->base.heads_of(snap->change.deps)), sorted(*heads));
  print_changes(snap->path_changes, conflicted);
  if (conflicted) print_conflicts(*snap);
  util::keep_until_exit(std::move(*snap));
  return conflicted ? 2 : 0;
}

}  // namespace vek::cli
