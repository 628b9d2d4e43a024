#pragma once
// Signing the user's changes: a signature on one change, a seal over several, and the changes
// of the current bookmark that no valid signature or seal of the user covers yet.
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/signature.hpp"

namespace vek {
class Repo;
}

namespace vek::trust {

[[nodiscard]] Result<Signature> sign_change(Repo& repo, const Hash& change);
[[nodiscard]] Result<Hash> seal_changes(Repo& repo, const std::vector<Hash>& changes);
[[nodiscard]] Result<std::vector<Hash>> unsealed_changes(Repo& repo);

}  // namespace vek::trust
