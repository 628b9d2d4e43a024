// vek unlock: releases the advisory local lock and makes the file read-only again.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/path_hint.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"

namespace vek::cli {

Outcome unlock(const Text& path) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto unlocked = repo->unlock_path(path); !unlocked)
    return std::unexpected(with_root_hint(Report::from(unlocked.error()), *repo, path));
  std::cout << ui::success("Unlocked") << " " << ui::bold(ui::escape_path(path)) << "\n";
  return 0;
}

}  // namespace vek::cli
