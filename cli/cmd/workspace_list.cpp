// vek workspace list: every workspace of the repository with its working-copy change.
#include <iostream>
#include <string>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/workspace/workspaces.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome workspace_list(bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto listed = workspace::list_workspaces(*repo);
  if (!listed) return std::unexpected(Report::from(listed.error()));
  if (json) {
    std::cout << json_workspaces(*listed) << "\n";
    // The JSON form ends here, so no styled text can follow the document.
    return 0;
  }
  // The lines gather in one string and are written together after the loop. An empty list writes
  // nothing.
  std::string out;
  for (const WorkspaceInfo& w : *listed) {
    // The current workspace gets a green marker of its own; the others share a dim one.
    out += w.current ? ui::green(ui::glyph(ui::glyphs::kCurrent)) : ui::dim(ui::glyph(ui::glyphs::kNode));
    out += ' ';
    out += ui::cyan_bold(w.id.to_hex_prefix(8));
    out += ' ';
    // Recorded paths are read from files: shown escaped.
    out += ui::bold(ui::escape_path(utf8::lossy(w.path)));
    out += ui::separator();
    // A workspace without a recorded change still gets its line, ending in "not in view". The test
    // has to come before the dereference, since change may be empty.
    out += w.change ? ui::dim("working copy #" + w.change->to_hex_prefix(12)) : ui::yellow("not in view");
    out += '\n';
  }
  std::cout << out;
  return 0;
}

}  // namespace vek::cli
