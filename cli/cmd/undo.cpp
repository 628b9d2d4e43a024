// vek undo: moves the operation log back past the last operation that was not a snapshot.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

Outcome undo() {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  Op undone;
  auto now_at = repo->undo(&undone);
  if (!now_at) return std::unexpected(Report::from(now_at.error()));
  std::cout << ui::success("Undone;") << " now at: " << ui::dim(ui::escape_controls(now_at->command)) << "\n";
  // What was taken back: after a failed command it is the success before it, not that command.
  std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " "
            << ui::dim("undid: " + ui::escape_controls(undone.command)) << "\n";
  return 0;
}

}  // namespace vek::cli
