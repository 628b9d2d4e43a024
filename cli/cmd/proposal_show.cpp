// vek proposal show: one hub proposal, as text or as the hub's document in sorted JSON.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/proposal_view.hpp"
#include "core/ops/proposal/hub.hpp"

namespace vek::proposal {

Outcome show(const cli::Text& url, bool json) {
  // The repository's configuration holds the hub's token and CA file.
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto got = fetch(*repo, url);
  if (!got) return std::unexpected(Report::from(got.error()));
  for (const std::string& w : got->warnings) std::cerr << w << "\n";
  std::cout << (json ? cli::proposal_json(got->doc) + "\n" : cli::proposal_text(got->doc));
  return 0;
}

}  // namespace vek::proposal
