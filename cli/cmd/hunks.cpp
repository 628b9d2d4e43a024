// vek hunks: the working copy's hunks with the numbers that commit and discard take.
#include <iostream>

#include "cli/cmd/hunk_lines.hpp"
#include "cli/handlers.hpp"
#include "cli/ui/escape.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/snapshot/snapshot.hpp"

namespace vek::cli {

Outcome hunks(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto listed = snapshot::working_copy_hunks(*repo);
  if (!listed) return std::unexpected(Report::from(listed.error()));
  const auto& list = listed->second;
  if (json) {
    std::cout << json_array_of(list, [](const snapshot::Hunk& h) { return hunk_json(h.index, h.path, h.text); })
              << "\n";
    return 0;
  }
  // A file edited with its markers left in has no hunk yet; it does not match its base either.
  std::vector<std::string_view> kept_markers;
  for (const auto& pc : listed->first.path_changes)
    if (pc.kind == PathChangeKind::ConflictEdited) kept_markers.push_back(pc.path);
  if (list.empty() && kept_markers.empty()) {
    std::cout << ui::dim("No hunks: the working copy matches its base.") << "\n";
    return 0;
  }
  for (const auto& h : list) {
    std::cout << ui::heading("hunk " + std::to_string(h.index)) << " " << ui::bold(ui::escape_path(h.path)) << "\n";
    print_hunk_text(std::cout, h.text);
  }
  for (std::string_view path : kept_markers)
    std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " "
              << ui::dim(ui::escape_path(path) + " still contains conflict markers: its edits become hunks once they are gone")
              << "\n";
  return 0;
}

}  // namespace vek::cli
