// vek lock: takes the advisory local lock on a lockable file and makes it writable.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/path_hint.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

Outcome lock(const Text& path) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto locked = repo->lock_path(path); !locked)
    return std::unexpected(with_root_hint(Report::from(locked.error()), *repo, path));
  std::cout << ui::success("Locked") << " " << ui::bold(ui::escape_path(path)) << " "
            << ui::dim("(advisory, local)") << "\n";
  return 0;
}

}  // namespace vek::cli
