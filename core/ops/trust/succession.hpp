#pragma once
// Reissuing the user's identity as a successor (renew, delegate, rotate) and revoking keys;
// the policy in force follows a key it names.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"
#include "core/ops/trust/policy_edits.hpp"

namespace vek {
class Repo;
}

namespace vek::trust {

struct SuccessorOutcome {
  Identity identity;
  KeyId old_key{};
  KeyId new_key{};
  std::optional<PolicyEditOutcome> policy;  // when the policy in force followed the key
};

[[nodiscard]] Result<SuccessorOutcome> renew_identity(Repo& repo, std::optional<std::uint64_t> expires);
[[nodiscard]] Result<SuccessorOutcome> add_delegate(Repo& repo, const Identity& delegate);
[[nodiscard]] Result<SuccessorOutcome> remove_delegate(Repo& repo, const KeyId& key);
[[nodiscard]] Result<SuccessorOutcome> rotate_identity(Repo& repo);
[[nodiscard]] Result<SuccessorOutcome> publish_successor_identity(Repo& repo, const Identity& successor,
                                                                  const Secret& secret,
                                                                  std::string_view description);
[[nodiscard]] Result<std::optional<PolicyEditOutcome>> revoke_key(Repo& repo, const KeyId& key,
                                                                  std::string_view reason);

}  // namespace vek::trust
