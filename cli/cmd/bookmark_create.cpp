// vek bookmark create: a new bookmark at CHANGE..., or at the working copy's base.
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

Outcome bookmark_create(const Text& name, const TextList& changes, bool upto, bool only) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto snap = snapshot::snapshot_for(*repo, "vek bookmark create"); !snap)
    return std::unexpected(Report::from(snap.error()));

  std::optional<std::vector<Hash>> heads;
  if (!changes.empty()) {
    auto held = [&]() -> std::expected<std::vector<Hash>, Report> {
      auto wc = repo->working_copy_change();
      if (!wc) return std::unexpected(Report::from(wc.error()));
      return std::move(wc->second.deps);
    };
    auto chosen = choose_bookmark_heads(*repo, {BookmarkMove::Create, &name, &changes, upto, only}, held);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    heads = std::move(*chosen);
  }
  auto stored = repo->create_bookmark(name, std::move(heads));
  if (!stored) return std::unexpected(Report::from(stored.error()));

  const std::string shown = ui::escape_controls(name);
  std::cout << ui::success("Created") << " bookmark " << ui::green_bold(shown) << " "
            << ui::dim(ui::glyph(ui::glyphs::kArrow)) << " " << ui::dim(ui::count_noun(stored->size(), "head"))
            << "\n";
  std::cout << "  " << ui::dim(ui::glyph(ui::glyphs::kInfo)) << " "
            << ui::dim("switch to it with vek bookmark switch " + shown) << "\n";
  return 0;
}

}  // namespace vek::cli
