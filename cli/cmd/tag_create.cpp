// vek tag create: an immutable name for the state of CHANGE..., or of the bookmark's heads.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/resolve_heads.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "cli/ui/glyphs.hpp"
#include "cli/ui/style.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/tags.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {

Outcome tag_create(const Text& name, const TextList& changes, const Text& message) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  if (auto snap = snapshot::snapshot_for(*repo, "vek tag"); !snap) return std::unexpected(Report::from(snap.error()));

  std::vector<Hash> heads;
  if (!changes.empty()) {
    auto resolved = resolve_head_list(*repo, changes);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    heads = std::move(*resolved);
  } else {
    auto current = repo->current_bookmark_state();
    if (!current) return std::unexpected(Report::from(current.error()));
    heads = std::move(*current);
  }
  auto tag = repo->create_tag(name, heads, message);
  if (!tag) return std::unexpected(Report::from(tag.error()));

  std::string line = ui::success("Tagged") + " " + ui::green_bold(ui::escape_controls(tag->name)) + " " +
                     ui::dim(ui::glyph(ui::glyphs::kArrow)) + " " + ui::dim("#" + tag->state.to_hex_prefix(12)) +
                     " " + ui::dim("(" + ui::count_noun(tag->heads.size(), "head") + ")");
  // Signing tags comes with the user's signing key; until then a tag carries no signer.
  if (tag->signer) line += ", signed by " + ui::escape_controls(utf8::lossy(*tag->signer));
  else line += ui::dim(", unsigned");
  std::cout << line << "\n";
  return 0;
}

}  // namespace vek::cli
