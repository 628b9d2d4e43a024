// vek proposal land: checks the hub's verdict, fetches the projected state, points the target
// bookmark at it and pushes that bookmark with the user's key.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/proposal_view.hpp"
#include "core/ops/proposal/hub.hpp"
#include "core/ops/proposal/land.hpp"
#include "core/ops/sync/fetch.hpp"
#include "core/ops/sync/push.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"

namespace vek::proposal {

Outcome land(const cli::Text& url, bool force) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto got = fetch(*repo, url);
  if (!got) return std::unexpected(Report::from(got.error()));
  for (const std::string& w : got->warnings) std::cerr << w << "\n";
  auto plan = plan_land(got->doc, force);
  if (!plan) return std::unexpected(Report::from(plan.error()));
  if (auto opened = open_remote(*repo, got->repo_url, plan->projected_heads); !opened)
    return std::unexpected(Report::from(opened.error()));

  auto remote = sync::remote_named_by_url(*repo, got->repo_url);
  if (!remote)
    return cli::fail("no remote is configured for " + sync::redact_url(got->repo_url) + "; add one with `vek remote add`");
  auto fetched = sync::fetch(*repo, *remote);
  if (!fetched) return std::unexpected(Report::from(fetched.error()));
  for (const std::string& w : fetched->warnings) std::cerr << "warning: " << w << "\n";

  // Even with --force the bookmark moves only to a state that keeps the target's heads and the
  // proposal's changes: the hub's projection is not taken on trust.
  if (auto checked = check_projection(*repo, *plan, *remote); !checked)
    return std::unexpected(Report::from(checked.error()));
  auto moved = move_target(*repo, *plan);
  if (!moved) return std::unexpected(Report::from(moved.error()));

  sync::PushOptions options;
  options.force = false;
  options.on_sealed = [](const std::vector<sync::SealedChange>& sealed) {
    for (const sync::SealedChange& c : sealed) std::cout << cli::change_line(c.hash, c.subject);
    std::cout.flush();
  };
  auto results = sync::push(*repo, *remote, plan->target, options);
  if (!results) return std::unexpected(Report::from(results.error()));
  bool refused = false;
  for (const PushResult& r : *results) {
    std::cout << cli::landed_line(*remote, plan->target, r.ok, r.reason);
    refused = refused || !r.ok;
  }
  std::cout << cli::landed_copy_line(plan->target, *moved);
  return refused ? 1 : 0;
}

}  // namespace vek::proposal
