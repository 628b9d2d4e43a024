/*
 * Takes the changes out of a proposal's document and seals them run by run, seal_all passing each
 * run from seal_groups to trust::seal_changes in order.
 */
#include "core/ops/proposal/seal.hpp"

#include <algorithm>

#include "core/error/try.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/trust/seal.hpp"

namespace vek::proposal {

Result<std::vector<Hash>> changes_to_seal(const Json& doc) {
  std::vector<Hash> hashes = json_hashes(array_field(doc, "changes"));
  if (hashes.empty()) return fail_msg("the proposal has no changes to seal");
  return hashes;
}

std::vector<std::vector<Hash>> seal_groups(std::span<const Hash> hashes, std::size_t limit) {
  std::vector<std::vector<Hash>> groups;
  // A limit of 0 would keep the loop from advancing, so it counts as 1. Five hashes with a limit
  // of 2 give runs of 2, 2 and 1.
  limit = std::max<std::size_t>(limit, 1);
  for (std::size_t at = 0; at < hashes.size(); at += limit) {
    const auto run = hashes.subspan(at, std::min(limit, hashes.size() - at));
    groups.emplace_back(run.begin(), run.end());
  }
  return groups;
}

Result<std::vector<Hash>> seal_all(Repo& repo, std::span<const Hash> hashes) {
  std::vector<Hash> seals;
  for (const auto& group : seal_groups(hashes)) {
    VEK_TRY(const Hash id, trust::seal_changes(repo, group));
    seals.push_back(id);
  }
  return seals;
}

}  // namespace vek::proposal
