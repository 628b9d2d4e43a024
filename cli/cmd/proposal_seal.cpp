// vek seal --proposal URL: seals every change of a hub proposal with the user's key and pushes
// the seals to the hub repository, which is how a user approves a proposal.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/proposal_view.hpp"
#include "core/ops/proposal/hub.hpp"
#include "core/ops/proposal/seal.hpp"
#include "core/ops/sync/push.hpp"
#include "core/ops/sync/remote.hpp"
#include "core/ops/sync/url.hpp"
#include "core/repo/repo.hpp"

namespace vek::proposal {

Outcome seal(const cli::Text& url, bool json) {
  auto repo = cli::open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto got = fetch(*repo, url);
  if (!got) return std::unexpected(Report::from(got.error()));
  for (const std::string& w : got->warnings) std::cerr << w << "\n";
  auto hashes = changes_to_seal(got->doc);
  if (!hashes) return std::unexpected(Report::from(hashes.error()));
  if (auto opened = open_remote(*repo, got->repo_url, *hashes); !opened) return std::unexpected(Report::from(opened.error()));

  // A seal vouches for the changes as stored here, not for the hub's account of them: the user
  // sees each one it covers, with its own message, before it is signed.
  if (!json) {
    for (const Hash& h : *hashes) {
      auto change = repo->store.load_change(h);
      if (!change) return std::unexpected(Report::from(Error::from_store(std::move(change.error()))));
      std::cout << cli::change_line(h, change->message);
    }
    std::cout.flush();
  }
  auto seals = seal_all(*repo, *hashes);
  if (!seals) return std::unexpected(Report::from(seals.error()));

  auto remote = sync::remote_named_by_url(*repo, got->repo_url);
  if (!remote)
    return cli::fail("no remote is configured for " + sync::redact_url(got->repo_url) + "; add one with `vek remote add`");
  if (auto pushed = sync::push_attestations(*repo, *remote, *seals); !pushed)
    return std::unexpected(Report::from(pushed.error()));

  std::cout << (json ? cli::sealed_json(*hashes) + "\n" : cli::sealed_line(hashes->size(), *remote));
  return 0;
}

}  // namespace vek::proposal
