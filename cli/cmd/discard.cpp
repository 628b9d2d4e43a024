// vek discard: puts named paths, or chosen hunks, back the way the working copy's base has them.
#include <iostream>
#include <limits>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/commit/discard.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Undoes the chosen hunks first and the named paths second, then prints one total for both. Hunks
// go first, while the working copy still matches the numbers the caller gave. At least one of the
// two lists must be filled, and an error in either step returns before the summary line.
Outcome discard(const TextList& paths, const IndexList& hunks) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (paths.empty() && hunks.empty()) return fail("name paths to restore, or --hunks to undo chosen hunks");
  std::uint64_t count = 0;
  if (!hunks.empty()) {
    std::vector<std::uint32_t> numbers;
    // Clamped, not merely cast: a bare cast would wrap 4294967297 round to hunk 1, while the clamp
    // turns it into 4294967295.
    for (auto n : hunks)
      numbers.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max())));
    auto done = vek::discard::discard_hunks(*repo, numbers);
    if (!done) return std::unexpected(Report::from(done.error()));
    count += *done;
  }
  if (!paths.empty()) {
    auto done = vek::discard::restore_paths(*repo, paths);
    if (!done) return std::unexpected(Report::from(done.error()));
    count += *done;
  }
  std::cout << ui::success("Discarded") << " " << ui::count_noun(count, "path")
            << " restored to the working copy's base\n";
  return 0;
}

}  // namespace vek::cli
