#pragma once
// The state a list of heads forms, for the history queries: from a checkpoint when one serves,
// else built from an empty state of the same kind.
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
namespace history {

[[nodiscard]] Result<State> load_heads(Repo& repo, const std::vector<Hash>& heads, bool history_only);

}  // namespace history
}  // namespace vek
