/*
 * Makes, encodes and checks signatures that pair Ed25519 with ML-DSA-65. Signing and verifying
 * both build their input with signed_message, which binds the domain, the key id and the digest,
 * so a signature made for one purpose fails for another. Both ways of verifying end in
 * verify_with: Identity::verify computes the key id on every call, while a PreparedIdentity brings
 * it along with a prepared key. Challenges are hashed first and then signed like any other digest.
 */
#include "core/identity/signature.hpp"

#include "core/cbor/cbor.hpp"
#include "core/identity/ed25519.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/mldsa65.hpp"
#include "core/identity/prepared_identity.hpp"
#include "core/identity/secret.hpp"
#include "core/identity/fields.hpp"
#include "core/objects/schema.hpp"

namespace vek {

using cbor::Value;
using objects::schema_error;

std::string_view domain_word(SigningDomain d) {
  switch (d) {
    case SigningDomain::Change: return "change";
    case SigningDomain::Attest: return "attest";
    case SigningDomain::Policy: return "policy";
    case SigningDomain::Challenge: return "challenge";
  }
  return "change";
}

std::string_view to_string(SignatureError e) {
  switch (e) {
    case SignatureError::WrongKey: return "signature names a different key than the identity";
    case SignatureError::MalformedKey: return "identity holds a malformed public key";
    case SignatureError::Ed25519Invalid: return "Ed25519 signature invalid";
    case SignatureError::MlDsaInvalid: return "ML-DSA-65 signature invalid";
    case SignatureError::ChallengeTooShort: return "a challenge is at least 16 bytes";
  }
  return "signature invalid";
}

Value Signature::to_value() const {
  cbor::Map m;
  m[0] = Value::bytes(key.view());
  m[1] = Value::uint(1);
  m[2] = Value::bytes(ByteView(ed));
  m[3] = Value::bytes(ByteView(ml));
  return Value::map(std::move(m));
}

std::expected<Signature, ObjectError> Signature::from_value(const Value& v) {
  if (!v.is_map()) return schema_error("signature: expected map");
  const cbor::Map& m = v.as_map();
  VEK_TRY(auto alg, records::read(m, 1, "alg", objects::as_u64));
  // Tested before the signature fields, so a record of another algorithm is reported as such and
  // not as a wrong length.
  if (alg != 1) return schema_error("unknown signature algorithm " + std::to_string(alg));
  VEK_TRY(auto ed, records::read(m, 2, "ed", objects::as_bytes));
  VEK_TRY(auto ml, records::read(m, 3, "ml", objects::as_bytes));
  // With the length fixed here, the copy into the 64-byte array below cannot overrun.
  if (ml->size() != kMlBytes || ed->size() != kEdBytes) return schema_error("signature: wrong length");
  VEK_TRY(auto key, records::read(m, 0, "key", objects::as_hash));
  Signature s;
  s.key = key;
  std::copy(ed->begin(), ed->end(), s.ed.begin());
  s.ml = *ml;
  return s;
}

Bytes Signature::list_to_cbor(const std::vector<Signature>& sigs) {
  cbor::Array a;
  a.reserve(sigs.size());
  for (const auto& s : sigs) a.push_back(s.to_value());
  return cbor::encode(Value::array(std::move(a)));
}

std::expected<std::vector<Signature>, ObjectError> Signature::list_from_cbor(ByteView bytes) {
  auto v = cbor::decode(bytes);
  if (!v) return objects::cbor_error(v.error());
  if (!v->is_array()) return schema_error("signatures: expected array");
  std::vector<Signature> out;
  for (const Value& item : v->as_array()) {
    // One bad entry fails the whole list. Order and duplicates are kept, and an empty array gives
    // an empty list.
    auto s = from_value(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

namespace identity {

Bytes signed_message(SigningDomain domain, const KeyId& key, const Hash& digest) {
  const std::string_view word = domain_word(domain);
  Bytes m;
  // 9 bytes of prefix, the zero byte and two 32-byte values make 74; with "change" the message is
  // 80 bytes long.
  m.reserve(74 + word.size());
  append(m, as_bytes("vek1 sig "));
  append(m, as_bytes(word));
  // Ends the word, whose length varies, so that the fields after it start at an unambiguous place.
  m.push_back(0);
  append(m, key.view());
  append(m, digest.view());
  return m;
}

Signature sign(const Secret& secret, SigningDomain domain, const KeyId& key, const Hash& digest) {
  const Bytes m = signed_message(domain, key, digest);
  Signature s;
  s.key = key;
  auto ed_seed = secret.ed25519_seed();
  s.ed = ed25519::sign(ed_seed, m);
  // The seed is a copy outside the Secret, so it is wiped as soon as it has been used; the same
  // goes for the second seed below.
  wipe(ed_seed);
  auto ml_seed = secret.mldsa65_seed();
  const auto ml = mldsa65::sign(ml_seed, m);
  wipe(ml_seed);
  s.ml.assign(ml.begin(), ml.end());
  return s;
}

// Brings a challenge of any length down to the digest size that sign takes. The prefix keeps the
// result apart from a plain hash of the same bytes.
Hash challenge_digest(ByteView challenge) {
  hash::Hasher h;
  h.update(as_bytes("vek1 challenge "));
  h.update(challenge);
  return h.finalize();
}

std::expected<Signature, SignatureError> sign_challenge(const Secret& secret, const KeyId& key, ByteView challenge) {
  // The digest hides the length of the challenge, so the minimum has to be enforced here, before
  // hashing.
  if (challenge.size() < kMinChallenge) return std::unexpected(SignatureError::ChallengeTooShort);
  return sign(secret, SigningDomain::Challenge, key, challenge_digest(challenge));
}

}  // namespace identity

std::expected<void, SignatureError> Identity::verify(const Signature& sig, SigningDomain domain,
                                                     const Hash& digest) const {
  // The null pointer makes verify_with work from the raw ML-DSA-65 key.
  return identity::verify_with(*this, key_id(), nullptr, sig, domain, digest);
}

std::expected<void, SignatureError> identity::verify_with(const Identity& id, const KeyId& key,
                                                          const mldsa65::PreparedKey* ml, const Signature& sig,
                                                          SigningDomain domain, const Hash& digest) {
  // The key id is compared first: it is cheap, and a signature by another key is then reported as
  // WrongKey rather than as invalid.
  if (sig.key != key) return std::unexpected(SignatureError::WrongKey);
  const Bytes m = identity::signed_message(domain, key, digest);
  // A key that verifies certainly decodes, so the slower decoding check runs only on failure,
  // where it tells a malformed key from a bad signature.
  if (!ed25519::verify(id.ed25519_pk, m, sig.ed)) {
    if (!ed25519::decodes_as_point(id.ed25519_pk)) return std::unexpected(SignatureError::MalformedKey);
    return std::unexpected(SignatureError::Ed25519Invalid);
  }
  // The ml field is a public byte vector that may hold any length, so it is checked here even
  // though from_value does so too. A wrong length counts against the signature, the next check
  // against the key.
  if (sig.ml.size() != Signature::kMlBytes) return std::unexpected(SignatureError::MlDsaInvalid);
  if (id.mldsa65_pk.size() != Identity::kMlPkBytes) return std::unexpected(SignatureError::MalformedKey);
  // Also taken with a null pointer when an identity was prepared from a malformed key, so the
  // outcome is still an error from this function and not a null dereference.
  const bool ok = ml != nullptr ? mldsa65::verify(*ml, m, sig.ml) : mldsa65::verify(id.mldsa65_pk, m, sig.ml);
  if (!ok) return std::unexpected(SignatureError::MlDsaInvalid);
  return {};
}

PreparedIdentity PreparedIdentity::of(Identity identity) {
  PreparedIdentity p;
  // The key id and the prepared key are derived before the identity is moved from; moving it first
  // would leave them to be computed from an emptied key.
  p.key = identity.key_id();
  p.ml = mldsa65::prepare(identity.mldsa65_pk);
  p.identity = std::move(identity);
  return p;
}

std::expected<void, SignatureError> PreparedIdentity::verify(const Signature& sig, SigningDomain domain,
                                                             const Hash& digest) const {
  // Relies on key and ml still belonging to identity: the fields are public, and changing identity
  // alone would leave both stale.
  return identity::verify_with(identity, key, ml.get(), sig, domain, digest);
}

}  // namespace vek
