#pragma once
// The public half of a hybrid key: both public keys, who holds it, when it was made, until when
// it holds, what it succeeds and whom it delegates to. Named by its KeyId, the object id of its
// canonical encoding, so the name covers every field.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/types.hpp"

namespace vek {

class Secret;

struct Identity {
  static constexpr std::size_t kEdPkBytes = 32;
  static constexpr std::size_t kMlPkBytes = 1952;

  std::array<std::uint8_t, kEdPkBytes> ed25519_pk{};
  Bytes mldsa65_pk;  // kMlPkBytes in every identity built or decoded here
  std::string name;
  std::string email;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> expires;
  std::optional<KeyId> previous;
  std::vector<KeyId> delegates;  // ascending, unique

  cbor::Value to_value() const;
  Bytes to_cbor() const;
  KeyId key_id() const;
  [[nodiscard]] static std::expected<Identity, ObjectError> from_cbor(ByteView bytes);

  // Both public keys derived from the secret's seeds; no expiry, predecessor or delegates.
  static Identity from_seeds(const Secret& secret, std::string name, std::string email, std::uint64_t created);
  // Same keys, name and e-mail; `previous` names the old identity.
  static Identity successor(const Identity& old, std::vector<KeyId> delegates, std::optional<std::uint64_t> expires,
                            std::uint64_t created);

  // Checks the signer's key id, then Ed25519, then ML-DSA-65; both must hold.
  [[nodiscard]] std::expected<void, SignatureError> verify(const Signature& sig, SigningDomain domain,
                                                           const Hash& digest) const;

  bool operator==(const Identity&) const = default;
};

}  // namespace vek
