// Finishing a policy edit: signing the draft with the user's key or the keys offered, and
// recording it as the policy in force once enough roots have signed it.
#include <algorithm>

#include "core/ops/trust/policy_edits.hpp"
#include "core/repo/repo.hpp"

namespace vek::trust {

Result<PolicyEditOutcome> sign_policy_edit(Repo& repo, const Policy& draft, std::string_view description) {
  auto key = repo::signing_key(repo);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return fail_msg(std::string(trust::kNoSecretKey));
  return add_root_signature(repo, draft, {PolicySigner{(*key)->key, (*key)->secret}}, description);
}

Result<PolicyEditOutcome> add_root_signature(Repo& repo, const Policy& policy,
                                             const std::vector<PolicySigner>& signers, std::string_view description) {
  auto current = repo::current_policy(repo);
  if (!current) return std::unexpected(std::move(current.error()));
  // The first policy of a repository governs itself.
  const Policy& governing = *current ? (*current)->policy : policy;
  if (signers.empty() ||
      !std::binary_search(governing.roots.begin(), governing.roots.end(), signers.front().key))
    return fail_msg(std::string(trust::kNotRoot));
  const Hash digest = policy.id();
  SignedPolicy signed_policy{policy, {}};
  for (const PolicySigner& s : signers)
    signed_policy.signatures.push_back(identity::sign(s.secret, SigningDomain::Policy, s.key, digest));
  return apply_policy_if_threshold_met(repo, signed_policy, governing, description);
}

Result<PolicyEditOutcome> apply_policy_if_threshold_met(Repo& repo, const SignedPolicy& signed_policy,
                                                        const Policy& governing, std::string_view description) {
  if (!signed_policy.policy.count_root_signatures(signed_policy.signatures, governing))
    return PolicyEditOutcome{signed_policy, false};
  if (auto rec = repo::record_policy(repo, signed_policy, description); !rec)
    return std::unexpected(std::move(rec.error()));
  return PolicyEditOutcome{signed_policy, true};
}

}  // namespace vek::trust
