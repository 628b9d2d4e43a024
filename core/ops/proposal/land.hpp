#pragma once
// Landing a proposal from this client: the checks on the hub's document, in their order, and
// the check that the projected state keeps what it must before the target bookmark moves there.
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/proposal/document.hpp"

namespace vek {
class Repo;
}

namespace vek::proposal {

struct LandPlan {
  std::string target;                // the bookmark to move
  std::vector<Hash> projected_heads;  // where the hub says it goes
  std::vector<Hash> changes;          // the proposal's own changes
};

// The state must be "open", then the hub must call it landable (`force` skips these two), then
// it must have projected heads (`force` does not skip that).
[[nodiscard]] Result<LandPlan> plan_land(const Json& doc, bool force);

// The first of `target_heads`, then of `changes`, that `projected` (the projected heads and
// everything below them) leaves out, as the refusal to land; none when it keeps them all. A
// hub's projection that drops the target's heads would move the bookmark backwards, and one
// that drops the proposal's changes would land something else than was reviewed.
std::optional<std::string> projection_gap(const std::set<Hash>& projected, std::string_view target,
                                          std::span<const Hash> target_heads, std::span<const Hash> changes);

// What landing did to this workspace's files.
enum class LandedCopy : unsigned char {
  OtherBookmark,  // the target is not this workspace's bookmark: its files are not the target's
  Updated,        // the working copy stood clean on the target's old heads and now shows the new
  LeftBehind,     // it held uncommitted work or stood elsewhere: `vek checkout` updates it
};

// Moves the target bookmark to the projected heads and, as pull does, checks them out when the
// target is this workspace's bookmark and the working copy stood clean on its old heads. Holds
// the working-copy lock throughout, so that no other command changes the files in between.
[[nodiscard]] Result<LandedCopy> move_target(Repo& repo, const LandPlan& plan);

// projection_gap against the stored projected state and the target's current heads: this
// repository's bookmark and the remote's, as the last fetch from `remote` saw them.
[[nodiscard]] Result<void> check_projection(Repo& repo, const LandPlan& plan, std::string_view remote);

}  // namespace vek::proposal
