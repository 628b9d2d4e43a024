/*
 * Turns the changes named for a bookmark into the heads it will get, for both creating and setting
 * one. The names are resolved first, then the base callback supplies what is held now, and the
 * repository compares the two. Held changes that the targets would leave out cause a refusal with
 * a list of them, unless the request says which state is meant.
 */
#include "cli/cmd/bookmark_targets.hpp"

#include "cli/resolve_heads.hpp"
#include "cli/ui/display.hpp"
#include "cli/ui/escape.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

namespace {

std::string joined(const TextList& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += " ";
    out += t;
  }
  return out;
}

std::string refusal(Repo& repo, const MoveRequest& r, const std::vector<Hash>& earlier) {
  const std::string name = ui::escape_controls(*r.name);
  const std::string changes = ui::escape_controls(joined(*r.changes));
  const std::string count = ui::count_noun(earlier.size(), "change");
  std::string out;
  if (r.move == BookmarkMove::Create)
    out = name + " at " + changes + " would lack " + count + " of the current state recorded before it:\n";
  else
    out = name + " at " + changes + " would lose " + count + " it holds now, recorded before it:\n";
  out += tail_list(repo, earlier) + "\n";
  out += "A state is its heads and what they depend on, not everything recorded before them.\n";
  if (r.move == BookmarkMove::Create)
    out += "Pass --upto for everything of the current state up to " + changes + " (as a Git branch would hold),\n";
  else
    out += "Pass --upto to keep everything " + name + " holds up to " + changes + " (as a Git branch would),\n";
  out += "or --only for just " + changes + " and what it depends on.";
  return out;
}

}  // namespace

std::expected<std::vector<Hash>, Report> choose_bookmark_heads(Repo& repo, const MoveRequest& request,
                                                               const BaseHeads& base) {
  auto targets = resolve_head_list(repo, *request.changes);
  if (!targets) return targets;
  auto held = base();
  if (!held) return held;
  auto check = repo.state_for_changes(*held, *targets);
  if (!check) return std::unexpected(Report::from(check.error()));
  // Tested first, so upto wins if only is set as well.
  if (request.upto) return std::move(check->upto_heads);
  // With nothing left out there is nothing to ask about, and the resolved targets are returned
  // even without a flag.
  if (!request.only && !check->earlier.empty())
    return std::unexpected(Report::msg(refusal(repo, request, check->earlier)));
  return targets;
}

}  // namespace vek::cli
