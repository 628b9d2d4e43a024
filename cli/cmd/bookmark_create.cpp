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

namespace {

// The heads `remote`'s bookmark `name` has, as the last fetch from it recorded them.
std::expected<std::vector<Hash>, Report> remote_heads(Repo& repo, const Text& name, const Text& remote) {
  // The current operation comes with its record as the second member; the view in it lists, per
  // remote, bookmark names and the state each one had.
  auto cur = repo.current_op();
  if (!cur) return std::unexpected(Report::from(cur.error()));
  // A reference into cur, as are the iterators found through it, so cur has to stay alive until
  // the state's hash has been used.
  const View& view = cur->second.view;
  auto tracked = view.remotes.find(remote);
  // The two misses get different messages: a remote with no entry at all calls for a fetch, while
  // a known remote without this name means the bookmark wasn't there at that fetch.
  if (tracked == view.remotes.end())
    return std::unexpected(Report::msg("nothing fetched from " + ui::escape_controls(remote) + " yet; run `vek fetch " +
                                       ui::escape_controls(remote) + "` first"));
  auto state = tracked->second.find(name);
  if (state == tracked->second.end())
    return std::unexpected(Report::msg(ui::escape_controls(remote) + " has no bookmark " + ui::escape_controls(name) +
                                       " (as of the last fetch)"));
  // The view holds only the state's hash; the store turns it into the list of heads.
  auto heads = repo.store.get_state(state->second);
  if (!heads) return std::unexpected(Report::from(Error::from_store(std::move(heads.error()))));
  return std::move(*heads);
}

}  // namespace

Outcome bookmark_create(const Text& name, const TextList& changes, bool upto, bool only, const OptText& from) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Runs before any heads are read, so the working copy's change and the new bookmark are both
  // taken from the repository as the snapshot leaves it.
  if (auto snap = snapshot::snapshot_for(*repo, "vek bookmark create"); !snap)
    return std::unexpected(Report::from(snap.error()));

  // Stays unset when neither a remote nor changes are given, which create_bookmark can tell apart
  // from an empty list of heads.
  std::optional<std::vector<Hash>> heads;
  // The remote is looked at first, so with `from` given the changes, upto and only have no effect
  // here.
  if (from) {
    auto theirs = remote_heads(*repo, name, *from);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    heads = std::move(*theirs);
  } else if (!changes.empty()) {
    // What the current state holds is the dependencies of the working copy's change. As a
    // callback, it is read only after the named changes have resolved.
    auto held = [&]() -> std::expected<std::vector<Hash>, Report> {
      auto wc = repo->working_copy_change();
      if (!wc) return std::unexpected(Report::from(wc.error()));
      return std::move(wc->second.deps);
    };
    auto chosen = choose_bookmark_heads(*repo, {BookmarkMove::Create, &name, &changes, upto, only}, held);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    heads = std::move(*chosen);
  }
  // The name goes in as typed; the escaped form below is for display only.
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
