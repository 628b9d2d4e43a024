#pragma once
// Hybrid signatures: one Ed25519 and one ML-DSA-65 signature over the same domain-separated
// message, valid only together.
#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/object_error.hpp"
#include "core/objects/types.hpp"

namespace vek {

class Secret;

enum class SigningDomain : std::uint8_t { Change = 0, Attest = 1, Policy = 2, Challenge = 3 };
std::string_view domain_word(SigningDomain d);  // "change", "attest", "policy", "challenge"

enum class SignatureError : std::uint8_t { WrongKey, MalformedKey, Ed25519Invalid, MlDsaInvalid, ChallengeTooShort };
std::string_view to_string(SignatureError e);

struct Signature {
  static constexpr std::size_t kEdBytes = 64;
  static constexpr std::size_t kMlBytes = 3309;

  KeyId key{};
  std::array<std::uint8_t, kEdBytes> ed{};
  Bytes ml;  // kMlBytes in every signature made or decoded here

  // {0: key, 1: 1, 2: ed, 3: ml}
  cbor::Value to_value() const;
  [[nodiscard]] static std::expected<Signature, ObjectError> from_value(const cbor::Value& v);
  static Bytes list_to_cbor(const std::vector<Signature>& sigs);
  [[nodiscard]] static std::expected<std::vector<Signature>, ObjectError> list_from_cbor(ByteView bytes);

  bool operator==(const Signature&) const = default;
};

namespace identity {

inline constexpr std::size_t kMinChallenge = 16;

// "vek1 sig " + domain word + 0x00 + key id + digest.
Bytes signed_message(SigningDomain domain, const KeyId& key, const Hash& digest);
// Both algorithms over the signed message; deterministic. Does not check that `key` belongs to
// the secret: callers pass the key id recorded with it.
Signature sign(const Secret& secret, SigningDomain domain, const KeyId& key, const Hash& digest);
// BLAKE3("vek1 challenge " + challenge), signed in the challenge domain.
[[nodiscard]] std::expected<Signature, SignatureError> sign_challenge(const Secret& secret, const KeyId& key,
                                                                      ByteView challenge);
Hash challenge_digest(ByteView challenge);

}  // namespace identity

}  // namespace vek
