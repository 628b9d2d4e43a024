/*
 * Turns a working-copy snapshot's path changes into what the commands show: a short letter per
 * kind, path and status pairs, and a conflict report. The report builds on the pairs, then adds
 * the bookmark, the change id and the head count before handing everything to
 * checkout::conflict_report. Nothing here alters the repository or the snapshot.
 */
#include "cli/cmd/working_copy_view.hpp"

#include "core/ops/checkout/conflict_report.hpp"

namespace vek::cli {

std::string_view status_letter(PathChangeKind kind) {
  switch (kind) {
    case PathChangeKind::Added: return "A";
    case PathChangeKind::Modified: return "M";
    case PathChangeKind::Removed: return "D";
    case PathChangeKind::Renamed: return "R";
    case PathChangeKind::ModeChanged: return "X";
    case PathChangeKind::ConflictEdited: return "C!";
    case PathChangeKind::Resolved: return "V";
  }
  // Reached only by a value outside the cases above.
  return "?";
}

std::vector<hooks::PathStatus> path_statuses(const std::vector<PathChange>& changes) {
  std::vector<hooks::PathStatus> out;
  out.reserve(changes.size());
  for (const auto& c : changes) out.push_back({c.path, std::string(snapshot::name(c.kind))});
  return out;
}

std::string conflict_report_json(const Repo& repo, const WorkingCopySnapshot& snap, std::uint64_t heads) {
  auto statuses = path_statuses(snap.path_changes);
  checkout::ConflictReportInput in;
  in.bookmark = repo.config.bookmark;
  in.working_copy = snap.change.change_id;
  in.heads = heads;
  // Rendered and base are pointers into snap, which therefore has to stay alive and unchanged
  // until the report is built.
  in.rendered = &snap.rendered;
  in.paths = statuses;
  in.base = &snap.base;
  return checkout::conflict_report(in);
}

const PathChange* first_change(const std::vector<PathChange>& changes, std::string_view path) {
  for (const auto& c : changes)
    if (c.path == path) return &c;
  return nullptr;
}

}  // namespace vek::cli
