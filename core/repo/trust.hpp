#pragma once
// What the trust operations of a repository hand back: the verdict on a change, a kept
// receipt, the policy in force, the outcome of a policy edit and of publishing a successor
// identity, and the refusal texts several of them share.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attest/policy.hpp"
#include "core/attest/receipt.hpp"
#include "core/attest/signed_policy.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"
#include "core/identity/signature.hpp"

namespace vek {

// The verdict on a change's authentication. Computed afresh on every call: a later seal, a
// newly stored identity or a new revocation changes it.
struct SignatureUnsigned {
  bool operator==(const SignatureUnsigned&) const = default;
};
struct SignatureInvalid {
  std::string reason;  // the last failed check
  bool operator==(const SignatureInvalid&) const = default;
};
struct SignatureValid {
  std::string name;
  std::string email;
  KeyId key{};
  bool sealed = false;   // the proof is a seal rather than a signature of the change
  bool revoked = false;  // the signer counts as revoked here; still authenticated
  bool operator==(const SignatureValid&) const = default;
};
using SignatureStatus = std::variant<SignatureUnsigned, SignatureInvalid, SignatureValid>;

// One kept receipt and what checking it now finds.
struct KeptReceipt {
  SignedReceipt signed_receipt;
  std::optional<std::string> problem;  // the receipt check's text when it no longer verifies
  Hash attestation_id{};
  bool revoked = false;  // the runner's key
};

// The policy that the current view names.
struct CurrentPolicy {
  Hash hash{};
  Policy policy;
  std::vector<Signature> signatures;
};

// A key offered to sign a policy.
struct PolicySigner {
  KeyId key{};
  Secret secret;
};

struct PolicyEditOutcome {
  SignedPolicy signed_policy;
  bool applied = false;  // recorded as the policy in force; else it needs more root signatures
};

struct SuccessorOutcome {
  Identity identity;
  KeyId old_key{};
  KeyId new_key{};
  std::optional<PolicyEditOutcome> policy;  // when the policy in force followed the key
};

// Which configuration file receives the author keys.
enum class AuthorPlace : std::uint8_t { Repository, User };

namespace trust {
inline constexpr std::string_view kNoSecretKey = "no secret key: run `vek identity create` first";
inline constexpr std::string_view kNoIdentity = "no identity: run vek identity create";
inline constexpr std::string_view kNotRoot = "your key is not a root key of the current policy";
inline constexpr std::string_view kNoPolicy = "this repository has no policy; run `vek policy init`";
// How long a policy edit stays valid: 365 days.
inline constexpr std::uint64_t kPolicyLifetimeMs = 31'536'000'000ULL;
}  // namespace trust

}  // namespace vek
