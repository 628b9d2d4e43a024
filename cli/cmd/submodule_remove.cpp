// vek submodule remove: PATH unregistered; its directory stays, its node goes with the next commit.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/submodule/submodule.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome submodule_remove(const Text& path) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto removed = submodule::remove_subrepo(*repo, path); !removed) return std::unexpected(Report::from(removed.error()));
  std::cout << ui::success("Removed") << " subrepo " << ui::bold(ui::escape_controls(utf8::lossy(path))) << ' '
            << ui::dim("(directory left in place; commit to record the removal)") << '\n';
  return 0;
}

}  // namespace vek::cli
