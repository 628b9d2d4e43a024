#pragma once
// The state a list of heads forms, for the history queries: from the workspace's cached state
// when it was written for those heads, else from a checkpoint when one serves,
// else built from an empty state of the same kind.
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
namespace history {

// `use_cache` false skips the cached state (for a caller that found it of no use already).
[[nodiscard]] Result<State> load_heads(Repo& repo, const std::vector<Hash>& heads, bool history_only,
                                       bool use_cache = true);

}  // namespace history
}  // namespace vek
