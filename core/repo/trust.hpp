#pragma once
// Trust as the repository layer itself needs it: the verdict on a change, the policy in force,
// signing with the user's key, and the refusal texts the trust operations share. The
// operations that edit policies and identities and keep receipts are in core/ops/trust/.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attest/policy.hpp"
#include "core/attest/signed_policy.hpp"
#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"
#include "core/identity/signature.hpp"

namespace vek {

class Repo;
struct Attestation;
struct Change;
struct ReceivedSignatures;
struct SignedAttestation;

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

// The policy that the current view names.
struct CurrentPolicy {
  Hash hash{};
  Policy policy;
  std::vector<Signature> signatures;
};

namespace trust {
inline constexpr std::string_view kNoSecretKey = "no secret key: run `vek identity create` first";
inline constexpr std::string_view kNoIdentity = "no identity: run vek identity create";
inline constexpr std::string_view kNotRoot = "your key is not a root key of the current policy";
inline constexpr std::string_view kNoPolicy = "this repository has no policy; run `vek policy init`";
// How long a policy edit stays valid: 365 days.
inline constexpr std::uint64_t kPolicyLifetimeMs = 31'536'000'000ULL;
}  // namespace trust

// What of trust the repository layer itself needs: tags are signed with the user's key,
// received changes and pushes are checked against signatures and the policy in force, and the
// refs served name that policy. The operations built on them are in core/ops/trust/.
namespace repo {

// ---- the user's key and signing with it (core/repo/keys.cpp, core/repo/signing.cpp)
// The secret key `author.key` names; none without the key or its secret file. Stores the
// identity from the key directory when the store lacks it.
[[nodiscard]] Result<std::optional<SecretKey>> signing_key(Repo& repo);
// `<dir>/<key hex><ext>`: a key's `.secret` or `.identity` file in a key directory.
std::filesystem::path key_file(const std::filesystem::path& dir, const KeyId& key, std::string_view ext);
// Stores and signs an attestation; a seal is also entered in the "seals" list of each change.
[[nodiscard]] Result<SignedAttestation> sign_attestation(Repo& repo, const Attestation& attestation);

// ---- the verdict on a change (core/repo/signing.cpp)
// The signer's identity, or why the signature does not authenticate the change.
[[nodiscard]] std::expected<Identity, std::string> verify_change_signature(Repo& repo, const Change& header,
                                                                           const Signature& sig, SigningDomain domain,
                                                                           const Hash& digest);
[[nodiscard]] Result<SignatureStatus> check_change_signatures(Repo& repo, const Hash& change);
// The change's own signatures first, then the seals that cover it.
[[nodiscard]] Result<SignatureStatus> change_signature_status(Repo& repo, const Hash& change);
// The same as if `pending` (received, not yet written) were written beside the store's own.
[[nodiscard]] Result<SignatureStatus> change_signature_status(Repo& repo, const Hash& change,
                                                              const ReceivedSignatures& pending);
// The same for each of several changes, in order; their signatures are checked on the
// thread pool.
[[nodiscard]] std::vector<Result<SignatureStatus>> change_signature_statuses(Repo& repo, std::span<const Hash> changes);
// A `revoked/` marker here, or the policy in force revokes it; an unreadable marker is an error.
[[nodiscard]] Result<bool> is_key_revoked(Repo& repo, const KeyId& key);
// `.vek/revoked/<key>`: the marker of a key revoked here, holding the revoking attestation's id.
std::filesystem::path revoked_marker(const std::filesystem::path& repo_dir, const KeyId& key);

// ---- the policy in force (core/repo/policy_force.cpp)
[[nodiscard]] Result<std::optional<CurrentPolicy>> current_policy(Repo& repo);
[[nodiscard]] Result<std::vector<SignedPolicy>> known_policies(Repo& repo);
[[nodiscard]] Result<Hash> record_policy(Repo& repo, const SignedPolicy& signed_policy, std::string_view description);
// None when the policy may replace `governing` (or be the first); else the refusal text.
[[nodiscard]] std::optional<std::string> check_policy_update(Repo& repo, const SignedPolicy& next,
                                                             const Policy* governing);
[[nodiscard]] std::optional<std::string> adopt_policies(Repo& repo, const std::vector<SignedPolicy>& history,
                                                        const SignedPolicy& target, std::string_view description);

}  // namespace repo

}  // namespace vek
