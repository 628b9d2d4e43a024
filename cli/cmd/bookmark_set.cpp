// vek bookmark set: points an existing bookmark at CHANGE....
#include <algorithm>
#include <iostream>

#include "cli/cmd/bookmark_targets.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"

namespace vek::cli {

Outcome bookmark_set(const Text& name, const TextList& changes, bool upto, bool only) {
  // Without changes the bookmark would name nothing; removing it is `delete`'s job.
  if (changes.empty())
    return fail("vek bookmark set needs at least one CHANGE; to remove a bookmark use `vek bookmark delete`");
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto snap = snapshot::snapshot_for(*repo, "vek bookmark set"); !snap)
    return std::unexpected(Report::from(snap.error()));

  // Gives the heads the bookmark holds now and is also where an unknown name is refused, before
  // set_bookmark is reached. It runs only once the changes have resolved, so a bad CHANGE is
  // reported ahead of a bad bookmark name.
  auto held = [&]() -> std::expected<std::vector<Hash>, Report> {
    auto tracking = repo->bookmark_tracking();
    if (!tracking) return std::unexpected(Report::from(tracking.error()));
    auto entry = std::find_if(tracking->begin(), tracking->end(), [&](const auto& b) { return b.name == name; });
    if (entry == tracking->end()) return fail("no bookmark " + ui::escape_controls(name));
    return std::move(entry->heads);
  };
  // The request holds pointers to name and changes, not copies; both outlive the call.
  auto chosen = choose_bookmark_heads(*repo, {BookmarkMove::Set, &name, &changes, upto, only}, held);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // The chosen heads need not be the named changes: with --upto they are the heads computed for
  // that state. The count printed below is therefore taken from what set_bookmark returned.
  auto stored = repo->set_bookmark(name, *chosen);
  if (!stored) return std::unexpected(Report::from(stored.error()));

  std::cout << ui::success("Moved") << " bookmark " << ui::green_bold(ui::escape_controls(name)) << " "
            << ui::dim(ui::glyph(ui::glyphs::kArrow)) << " " << ui::dim(ui::count_noun(stored->size(), "head"))
            << "\n";
  return 0;
}

}  // namespace vek::cli
