/*
 * Checks the hybrid signature, an Ed25519 half beside an ML-DSA-65 half, from the bytes that get
 * signed to the CBOR records for signatures and secret keys. One signer and one signature are
 * built on first use and shared by the tests, which copy them before tampering. The failure tests
 * are tables whose rows damage a good value and name the exact error expected, so they also pin
 * which check answers first. Signing takes the key id from its caller, which lets a test sign on
 * behalf of an altered identity.
 */
#include "core/identity/signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/secret.hpp"
#include "core/identity/secret_key.hpp"

namespace vek {
namespace {

using cbor::Value;

// Counts up from start * 3, so a start gives the same secret on every run: 5 gives bytes 15 to 78,
// 6 gives 18 to 81. The cast wraps values past 255, which starts above 64 reach.
Secret secret_from(std::uint8_t start) {
  std::array<std::uint8_t, 64> b;
  for (int i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(start * 3 + i);
  return Secret(b);
}

Hash filled(std::uint8_t x) {
  Hash h;
  h.bytes.fill(x);
  return h;
}

struct Signer {
  Secret secret;
  Identity id;
  KeyId key;
};

// Built once, on the first call. The steps depend on each other: the identity is derived from the
// secret, and the key id is read off the finished identity.
const Signer& bob() {
  static const Signer s = [] {
    Signer r{secret_from(5), {}, {}};
    r.id = Identity::from_seeds(r.secret, "Bob", "bob@example.org", 1);
    r.key = r.id.key_id();
    return r;
  }();
  return s;
}

// Covers the Change domain and digest filled(9), so a verify of it that is meant to succeed must
// pass those same two.
const Signature& bob_sig() {
  static const Signature s = identity::sign(bob().secret, SigningDomain::Change, bob().key, filled(9));
  return s;
}

TEST(SignedMessage, LayoutPerDomain) {
  const Bytes m = identity::signed_message(SigningDomain::Change, filled(1), filled(2));
  // A 15-byte tag, a zero byte and two 32-byte hashes: 15 + 1 + 64 = 80. This is an ASSERT because
  // the reads below would run past a shorter buffer.
  ASSERT_EQ(m.size(), 80u);
  EXPECT_EQ(as_text(ByteView(m).first(15)), "vek1 sig change");
  EXPECT_EQ(m[15], 0);
  EXPECT_EQ(Hash::from(ByteView(m).subspan(16, 32)), filled(1));
  EXPECT_EQ(Hash::from(ByteView(m).subspan(48, 32)), filled(2));

  const Bytes c = identity::signed_message(SigningDomain::Challenge, filled(1), filled(2));
  // The tag is three letters longer, 18 + 1 + 64 = 83, so the offset of the hashes depends on the
  // domain.
  ASSERT_EQ(c.size(), 83u);
  EXPECT_EQ(as_text(ByteView(c).first(18)), "vek1 sig challenge");
  EXPECT_EQ(c[18], 0);
  // These come to the same length as Change, so the tag's text, not the size, has to keep the
  // three apart.
  for (auto d : {SigningDomain::Attest, SigningDomain::Policy})
    EXPECT_EQ(identity::signed_message(d, filled(1), filled(2)).size(), 80u);
}

TEST(HybridSignature, DeterministicAndVerifies) {
  // ML-DSA also has a randomized signing mode; equal bytes from a second signing hold the code to
  // the deterministic one.
  const Signature again = identity::sign(bob().secret, SigningDomain::Change, bob().key, filled(9));
  EXPECT_EQ(again, bob_sig());
  EXPECT_EQ(bob_sig().ml.size(), Signature::kMlBytes);
  EXPECT_TRUE(bob().id.verify(bob_sig(), SigningDomain::Change, filled(9)));
}

// With another domain or digest both halves are bad, and the Ed25519 error is the one reported. An
// MlDsaInvalid row therefore also shows that the Ed25519 half passed.
TEST(HybridSignature, FailuresNameTheRightCheck) {
  const Signer& s = bob();
  const Signature& good = bob_sig();
  const Signature other_digest = identity::sign(s.secret, SigningDomain::Change, s.key, filled(8));
  // Holds identity and signature by value, so the damage done for one row can't reach another or
  // the shared signer.
  struct Case {
    const char* what;
    Identity id;
    Signature sig;
    SigningDomain domain;
    Hash digest;
    SignatureError expect;
  };
  std::vector<Case> cases;
  cases.push_back({"other domain", s.id, good, SigningDomain::Attest, filled(9), SignatureError::Ed25519Invalid});
  cases.push_back({"other digest", s.id, good, SigningDomain::Change, filled(8), SignatureError::Ed25519Invalid});
  {
    Signature sig = good;
    // The halves are untouched; the mismatch with the identity's key id must be reported as such,
    // not as a failed half.
    sig.key = filled(3);
    cases.push_back({"names another key", s.id, sig, SigningDomain::Change, filled(9), SignatureError::WrongKey});
  }
  {
    Signature sig = good;
    sig.ed[10] ^= 1;
    cases.push_back({"ed byte flipped", s.id, sig, SigningDomain::Change, filled(9), SignatureError::Ed25519Invalid});
  }
  {
    Signature sig = good;
    sig.ml[100] ^= 1;
    cases.push_back({"ml byte flipped", s.id, sig, SigningDomain::Change, filled(9), SignatureError::MlDsaInvalid});
  }
  {
    // Each half alone is not enough: a valid Ed25519 part with the ML-DSA part of another digest.
    Signature sig = good;
    sig.ml = other_digest.ml;
    cases.push_back({"ml of another digest", s.id, sig, SigningDomain::Change, filled(9), SignatureError::MlDsaInvalid});
    Signature sig2 = good;
    sig2.ed = other_digest.ed;
    cases.push_back({"ed of another digest", s.id, sig2, SigningDomain::Change, filled(9), SignatureError::Ed25519Invalid});
  }
  {
    Signature sig = good;
    // One byte short of the full 3309. Verify counts a wrong length as an invalid half, while the
    // CBOR decoder has a length error of its own.
    sig.ml.pop_back();
    cases.push_back({"ml 3308 bytes", s.id, sig, SigningDomain::Change, filled(9), SignatureError::MlDsaInvalid});
  }
  // Tampered keys: the signature is re-made for the tampered identity's key id, so only the key differs.
  auto for_identity = [&](Identity id, const char* what, SignatureError e) {
    // The unchanged secret signs under the altered key id, so the half whose key was left alone
    // still verifies. The id must be read here, before the identity is moved into the row.
    const Signature sig = identity::sign(s.secret, SigningDomain::Change, id.key_id(), filled(9));
    cases.push_back({what, std::move(id), sig, SigningDomain::Change, filled(9), e});
  };
  {
    Identity id = s.id;
    id.mldsa65_pk[40] ^= 1;
    for_identity(id, "ml key byte flipped", SignatureError::MlDsaInvalid);
  }
  {
    Identity id = s.id;
    // A flipped byte leaves a key of the right length that doesn't match the signature; a missing
    // byte makes the key itself malformed.
    id.mldsa65_pk.pop_back();
    for_identity(id, "ml key short", SignatureError::MalformedKey);
  }
  {
    Identity id = s.id;
    // A well-formed key that belongs to another secret, so it decodes and the signature check is
    // what fails.
    id.ed25519_pk = Identity::from_seeds(secret_from(6), "", "", 0).ed25519_pk;
    for_identity(id, "ed key of another seed", SignatureError::Ed25519Invalid);
  }
  {
    Identity id = s.id;
    // The encoding is little-endian, so byte 0 is the lowest and the zeros after it leave y at 2.
    id.ed25519_pk.fill(0);
    id.ed25519_pk[0] = 2;  // y = 2 gives no x on the curve
    for_identity(id, "ed key off the curve", SignatureError::MalformedKey);
  }
  {
    Identity id = s.id;
    // p is 2^255 - 19: ed, thirty bytes of ff, then 7f. The top bit of the last byte is the sign
    // of x and stays 0.
    id.ed25519_pk.fill(0xff);
    id.ed25519_pk[0] = 0xed;
    id.ed25519_pk[31] = 0x7f;  // y = p: not a canonical field element
    for_identity(id, "ed key y = p", SignatureError::MalformedKey);
  }
  {
    Identity id = s.id;
    id.ed25519_pk.fill(0);
    id.ed25519_pk[0] = 1;  // the neutral point: decodes, small order
    // Unlike the two keys above, this one is a valid encoding, so the error is about the signature
    // and not the key.
    for_identity(id, "ed key of small order", SignatureError::Ed25519Invalid);
  }
  for (const auto& c : cases) {
    auto r = c.id.verify(c.sig, c.domain, c.digest);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expect) << c.what << ": " << to_string(r.error());
  }
}

// Verify accepts an expired identity, so a caller that cares about expiry must check it
// separately.
TEST(HybridSignature, ExpiryIsForCallers) {
  Identity id = bob().id;
  id.expires = 2;  // long past
  // The key id is taken after the expiry was changed, so the signature names the identity as it
  // now stands.
  const Signature sig = identity::sign(bob().secret, SigningDomain::Policy, id.key_id(), filled(4));
  EXPECT_TRUE(id.verify(sig, SigningDomain::Policy, filled(4)));
}

TEST(HybridSignature, ErrorTexts) {
  EXPECT_EQ(to_string(SignatureError::WrongKey), "signature names a different key than the identity");
  EXPECT_EQ(to_string(SignatureError::MalformedKey), "identity holds a malformed public key");
  EXPECT_EQ(to_string(SignatureError::Ed25519Invalid), "Ed25519 signature invalid");
  EXPECT_EQ(to_string(SignatureError::MlDsaInvalid), "ML-DSA-65 signature invalid");
  EXPECT_EQ(to_string(SignatureError::ChallengeTooShort), "a challenge is at least 16 bytes");
  EXPECT_EQ(sizeof(SignatureError), 1u);
}

// The limit is inclusive: 15 bytes are refused before a signature is returned, 16 are enough.
TEST(ChallengeSigning, MinimumLengthAndDomain) {
  const Bytes short_challenge(15, 'c'), challenge(16, 'c');
  auto refused = identity::sign_challenge(bob().secret, bob().key, short_challenge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SignatureError::ChallengeTooShort);

  auto sig = identity::sign_challenge(bob().secret, bob().key, challenge);
  ASSERT_TRUE(sig);
  const Hash digest = identity::challenge_digest(challenge);
  // The digest is the hash of a text prefix followed by the raw challenge, here sixteen letters c.
  hash::Hasher h;
  h.update(as_bytes("vek1 challenge cccccccccccccccc"));
  EXPECT_EQ(digest, h.finalize());
  EXPECT_TRUE(bob().id.verify(*sig, SigningDomain::Challenge, digest));
  // The digest is the same as above; the domain in the signed bytes is what makes this fail.
  EXPECT_FALSE(bob().id.verify(*sig, SigningDomain::Change, digest));
}

TEST(SignatureCodec, RoundTripAndEmptyList) {
  // The same signature twice, so a codec that dropped duplicates would fail the comparison.
  const std::vector<Signature> list = {bob_sig(), bob_sig()};
  auto back = Signature::list_from_cbor(Signature::list_to_cbor(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  const Bytes empty = Signature::list_to_cbor({});
  // 0x80 is CBOR's array of length zero, so an empty list still takes one byte.
  EXPECT_EQ(empty, Bytes{0x80});
  auto none = Signature::list_from_cbor(empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The row with both a bad alg and no key shows that alg is checked before key, although key has
// the lower field number.
TEST(SignatureCodec, DecodeErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"alg missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (alg)"},
      {"alg text", [](cbor::Map& m) { m[1] = Value::text("1"); }, "schema: alg: expected unsigned integer"},
      {"alg 2", [](cbor::Map& m) { m[1] = Value::uint(2); }, "schema: unknown signature algorithm 2"},
      {"alg 2 and no key", [](cbor::Map& m) { m[1] = Value::uint(2); m.erase(0); }, "schema: unknown signature algorithm 2"},
      {"ed missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (ed)"},
      {"ed text", [](cbor::Map& m) { m[2] = Value::text(""); }, "schema: ed: expected bytes"},
      {"ml missing", [](cbor::Map& m) { m.erase(3); }, "schema: missing field 3 (ml)"},
      {"ml text", [](cbor::Map& m) { m[3] = Value::text(""); }, "schema: ml: expected bytes"},
      {"ml 3308", [](cbor::Map& m) { m[3] = Value::bytes(Bytes(3308)); }, "schema: signature: wrong length"},
      {"ed 63", [](cbor::Map& m) { m[2] = Value::bytes(Bytes(63)); }, "schema: signature: wrong length"},
      {"key missing", [](cbor::Map& m) { m.erase(0); }, "schema: missing field 0 (key)"},
      {"key text", [](cbor::Map& m) { m[0] = Value::text(""); }, "schema: key: expected bytes"},
      {"key 31", [](cbor::Map& m) { m[0] = Value::bytes(Bytes(31)); }, "schema: key: expected 32 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh value for each row, because the edit changes the map in place.
    Value v = bob_sig().to_value();
    c.edit(v.as_map());
    auto one = Signature::from_value(v);
    ASSERT_FALSE(one) << c.what;
    EXPECT_EQ(one.error().to_string(), c.error) << c.what;
    // A list stops at its first bad element.
    auto list = Signature::list_from_cbor(cbor::encode(Value::array({bob_sig().to_value(), v})));
    // The good element in front doesn't rescue the list, and the error reads the same as for a
    // single signature, with no index added.
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(Signature::from_value(Value::array()).error().to_string(), "schema: signature: expected map");
  EXPECT_EQ(Signature::list_from_cbor(cbor::encode(Value::map())).error().to_string(),
            "schema: signatures: expected array");
  // A complete empty array with one byte left over. The CBOR layer refuses it before the schema is
  // looked at, hence the other prefix.
  EXPECT_EQ(Signature::list_from_cbor(Bytes{0x80, 0x00}).error().to_string(), "cbor: trailing bytes after value");
  // Extra keys are ignored.
  Value extra = bob_sig().to_value();
  extra.as_map()[7] = Value::null();
  EXPECT_TRUE(Signature::from_value(extra));
}

TEST(SecretKeyRecord, RoundTrip) {
  const SecretBytes bytes = SecretKey::to_cbor(bob().secret, bob().key);
  auto v = cbor::decode(bytes.view());
  ASSERT_TRUE(v);
  // The version, the key id and two seeds of 32 bytes each.
  EXPECT_EQ(v->as_map().size(), 4u);
  auto back = SecretKey::from_cbor(bytes.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, bob().key);
  // EXPECT_EQ would print both operands on failure; this form reports just true or false.
  EXPECT_TRUE(back->secret == bob().secret);
}

TEST(SecretKeyRecord, DecodeErrorsInOrder) {
  // Encodes and decodes the record anew on each call, so every row edits its own copy.
  const auto good = [] {
    const SecretBytes b = SecretKey::to_cbor(bob().secret, bob().key);
    return *cbor::decode(b.view());
  };
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version 3", [](cbor::Map& m) { m[0] = Value::uint(3); }, "schema: unsupported format version 3"},
      {"key missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (key)"},
      {"key text", [](cbor::Map& m) { m[1] = Value::text(""); }, "schema: key: expected bytes"},
      {"key 31", [](cbor::Map& m) { m[1] = Value::bytes(Bytes(31)); }, "schema: key: expected 32 bytes"},
      {"seed 2 missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (seed)"},
      {"seed 2 text", [](cbor::Map& m) { m[2] = Value::text(""); }, "schema: seed: expected bytes"},
      {"seed 2 short", [](cbor::Map& m) { m[2] = Value::bytes(Bytes(31)); }, "schema: seed: expected 32 bytes"},
      {"seed 3 missing", [](cbor::Map& m) { m.erase(3); }, "schema: missing field 3 (seed)"},
      {"seed 3 long", [](cbor::Map& m) { m[3] = Value::bytes(Bytes(33)); }, "schema: seed: expected 32 bytes"},
  };
  for (const auto& c : cases) {
    Value v = good();
    c.edit(v.as_map());
    // The edited map goes back to bytes first, so the errors come through the same entry point
    // that reads a stored record.
    auto r = SecretKey::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(SecretKey::from_cbor(cbor::encode(Value::uint(1))).error().to_string(),
            "schema: secret key: expected map");
}

}  // namespace
}  // namespace vek
