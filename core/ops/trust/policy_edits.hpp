#pragma once
// Editing the policy in force: a draft with the next serial, the edits, signing it and
// applying it once enough roots have signed; and policy proposals passed between roots.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attest/policy.hpp"
#include "core/attest/signed_policy.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"

namespace vek {
class Repo;
}

namespace vek::trust {

// A key offered to sign a policy.
struct PolicySigner {
  KeyId key{};
  Secret secret;
};

struct PolicyEditOutcome {
  SignedPolicy signed_policy;
  bool applied = false;  // recorded as the policy in force; else it needs more root signatures
};

// ---- finishing an edit (core/ops/trust/policy_sign.cpp)
[[nodiscard]] Result<PolicyEditOutcome> sign_policy_edit(Repo& repo, const Policy& draft,
                                                         std::string_view description);
[[nodiscard]] Result<PolicyEditOutcome> add_root_signature(Repo& repo, const Policy& policy,
                                                           const std::vector<PolicySigner>& signers,
                                                           std::string_view description);
[[nodiscard]] Result<PolicyEditOutcome> apply_policy_if_threshold_met(Repo& repo, const SignedPolicy& signed_policy,
                                                                      const Policy& governing,
                                                                      std::string_view description);

// ---- the edits (core/ops/trust/policy_edits.cpp)
[[nodiscard]] Result<Policy> next_policy_draft(Repo& repo);
[[nodiscard]] Result<PolicyEditOutcome> init_policy(Repo& repo);
[[nodiscard]] Result<PolicyEditOutcome> policy_grant(Repo& repo, const Identity& identity,
                                                     std::optional<std::string> pattern);
[[nodiscard]] Result<PolicyEditOutcome> policy_revoke(Repo& repo, const KeyId& key);
[[nodiscard]] Result<PolicyEditOutcome> policy_root_add(Repo& repo, const Identity& identity);
[[nodiscard]] Result<PolicyEditOutcome> policy_root_remove(Repo& repo, const KeyId& key);
[[nodiscard]] Result<PolicyEditOutcome> policy_set_root_threshold(Repo& repo, std::uint64_t n);
[[nodiscard]] Result<PolicyEditOutcome> sign_policy_proposal(Repo& repo, const SignedPolicy& proposal);

// Writes a policy proposal file by atomic replace, so a crash never loses the signatures the
// file had collected.
[[nodiscard]] Result<void> write_policy_proposal(const std::filesystem::path& path, const SignedPolicy& proposal,
                                                 fs::FileSystem& fs);

}  // namespace vek::trust
