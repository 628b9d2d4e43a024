#pragma once
// An identity made ready to check many signatures: its key id computed and its ML-DSA-65 key
// prepared once, rather than for every signature.
#include <expected>
#include <memory>

#include "core/identity/identity.hpp"
#include "core/identity/mldsa65.hpp"

namespace vek {

struct PreparedIdentity {
  Identity identity;
  KeyId key{};
  std::shared_ptr<const mldsa65::PreparedKey> ml;  // none for a malformed key

  static PreparedIdentity of(Identity identity);
  // Identity::verify, with the same checks in the same order.
  [[nodiscard]] std::expected<void, SignatureError> verify(const Signature& sig, SigningDomain domain,
                                                           const Hash& digest) const;
};

namespace identity {
// The checks of Identity::verify for an identity whose key id is `key`; `ml` is its prepared
// ML-DSA-65 key, or null to derive it here.
[[nodiscard]] std::expected<void, SignatureError> verify_with(const Identity& id, const KeyId& key,
                                                              const mldsa65::PreparedKey* ml, const Signature& sig,
                                                              SigningDomain domain, const Hash& digest);
}  // namespace identity

}  // namespace vek
