// vek bookmark delete: removes the name; the changes stay in the store.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

Outcome bookmark_delete(const Text& name) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto done = repo->delete_bookmark(name); !done) return std::unexpected(Report::from(done.error()));
  std::cout << ui::success("Deleted") << " bookmark " << ui::green_bold(ui::escape_controls(name)) << " "
            << ui::dim("(its changes stay until unreachable)") << "\n";
  return 0;
}

}  // namespace vek::cli
