// vek split: cuts a change in two along paths and names both parts.
#include <iostream>

#include "cli/cmd/rewrite_report.hpp"
#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/style.hpp"
#include "core/ops/history/history.hpp"
#include "core/ops/rewrite/split.hpp"
#include "core/repo/repo.hpp"

namespace vek::cli {

// Resolves the name first, so a name that matches no change returns its error before anything is
// rewritten. The paths go to rewrite::split as given.
Outcome split(const Text& named, const TextList& paths) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto hash = history::resolve_change(*repo, named);
  if (!hash) return std::unexpected(Report::from(hash.error()));
  auto parts = rewrite::split(*repo, *hash, paths);
  if (!parts) return std::unexpected(Report::from(parts.error()));
  // The split hands back the two parts as hashes, so each is loaded from the store to get the
  // change id printed beside its hash.
  auto first = repo->store.load_change(parts->first);
  if (!first) return std::unexpected(Report::from(Error::from_store(std::move(first.error()))));
  auto second = repo->store.load_change(parts->second);
  if (!second) return std::unexpected(Report::from(Error::from_store(std::move(second.error()))));
  // Eight hex digits of the change id, then # and twelve of the hash. Both parts go through it, so
  // they read alike.
  auto shown = [](const ChangeId& id, const Hash& h) {
    return ui::cyan_bold(id.to_hex_prefix(8)) + " " + ui::dim("#" + h.to_hex_prefix(12));
  };
  std::cout << ui::success("Split") << " into " << shown(first->change_id, parts->first) << " and "
            << shown(second->change_id, parts->second) << "\n";
  print_rewrite_warnings(parts->notes);
  return 0;
}

}  // namespace vek::cli
