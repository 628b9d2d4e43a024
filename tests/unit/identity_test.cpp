/*
 * Checks how an identity record is built from a secret, encoded to CBOR, decoded again and named
 * by its key id. Most tests start from one shared record, alter a copy or its CBOR value, and
 * decode the result. Together they fix the nine-entry layout, the normal form of the delegate
 * list, and the order in which a malformed record's faults are reported. The key id is the object
 * hash of the record's own encoding, so a change in that encoding changes the id.
 */
#include "core/identity/identity.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/identity/secret.hpp"

namespace vek {
namespace {

using cbor::Value;

// Fills 64 bytes counting up from start, wrapping past 255: start 1 gives 1 to 64. Secrets with
// different starts differ at each position.
Secret secret_from(std::uint8_t start) {
  std::array<std::uint8_t, 64> b;
  for (int i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return Secret(b);
}

Hash filled(std::uint8_t x) {
  Hash h;
  h.bytes.fill(x);
  return h;
}

// Built once, on first use, and shared by the tests, so they copy it or take a fresh value from
// to_value() before changing anything.
const Identity& alice() {
  static const Identity id = Identity::from_seeds(secret_from(1), "Alice", "alice@example.org", 1700000000000);
  return id;
}

TEST(IdentityRecord, PlainIdentityEncodesNineEntriesAndRoundTrips) {
  const Identity& id = alice();
  EXPECT_EQ(id.mldsa65_pk.size(), Identity::kMlPkBytes);
  const Value v = id.to_value();
  const auto& m = v.as_map();
  // Entries run from 0 to 8. An unset expiry (6) and predecessor (7) are written as null and an
  // empty delegate list (8) as an empty array, so none of them is left out.
  ASSERT_EQ(m.size(), 9u);
  EXPECT_TRUE(m.at(6).is_null());
  EXPECT_TRUE(m.at(7).is_null());
  EXPECT_EQ(m.at(8), Value::array());

  const Bytes bytes = id.to_cbor();
  auto back = Identity::from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, id);
  EXPECT_EQ(back->key_id(), hash::object_id(ObjectKind::Identity, bytes));
}

TEST(IdentityRecord, ExpiresZeroAndNullDiffer) {
  Identity a = alice(), b = alice();
  // Zero is a set expiry and must not fold into the null that stands for none: the two encode
  // differently, and zero comes back as zero.
  b.expires = 0;
  EXPECT_NE(a.to_cbor(), b.to_cbor());
  auto back = Identity::from_cbor(b.to_cbor());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->expires, std::optional<std::uint64_t>(0));
}

TEST(IdentityRecord, ReceivedDelegatesAndExtraKeysAreNormalised) {
  Value v = alice().to_value();
  // Delegates 2, 1, 2 are out of order and hold a duplicate; decoding must give 1, 2.
  v.as_map()[8] = Value::array({Value::bytes(filled(2).view()), Value::bytes(filled(1).view()),
                                Value::bytes(filled(2).view())});
  v.as_map()[9] = Value::text("extra");
  const Bytes received = cbor::encode(v);
  auto id = Identity::from_cbor(received);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->delegates, (std::vector<KeyId>{filled(1), filled(2)}));
  // The id comes from the normalised record, not from the bytes that arrived, so hashing the
  // received bytes gives another value. Entry 9 is accepted but dropped when the record is written
  // again.
  EXPECT_NE(id->key_id(), hash::object_id(ObjectKind::Identity, received));
  EXPECT_EQ(id->to_value().as_map().size(), 9u);
}

// Each case edits a valid record; the expected text is the first failure in decoding order.
TEST(IdentityRecord, DecodeErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  const Value text = Value::text("x");
  // The lambdas that use text capture it by reference, so it must outlive this table. The messages
  // are compared whole, which makes their wording part of what is tested.
  const std::vector<Case> cases = {
      {"version missing", [](cbor::Map& m) { m.erase(0); }, "schema: missing field 0 (version)"},
      {"version 2", [](cbor::Map& m) { m[0] = Value::uint(2); }, "schema: unsupported format version 2"},
      {"ed missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (ed25519_pk)"},
      {"ed text", [&](cbor::Map& m) { m[1] = text; }, "schema: ed25519_pk: expected bytes"},
      {"ml missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (mldsa65_pk)"},
      {"ml text", [&](cbor::Map& m) { m[2] = text; }, "schema: mldsa65_pk: expected bytes"},
      {"ed 31 bytes", [](cbor::Map& m) { m[1] = Value::bytes(Bytes(31)); }, "schema: identity: wrong public key length"},
      {"ml 1951 bytes", [](cbor::Map& m) { m[2] = Value::bytes(Bytes(1951)); },
       "schema: identity: wrong public key length"},
      {"delegates missing", [](cbor::Map& m) { m.erase(8); }, "schema: missing field 8 (delegates)"},
      {"delegates map", [](cbor::Map& m) { m[8] = Value::map(); }, "schema: delegates: expected array"},
      {"delegate text", [&](cbor::Map& m) { m[8] = Value::array({text}); }, "schema: delegate: expected bytes"},
      {"delegate 31 bytes", [](cbor::Map& m) { m[8] = Value::array({Value::bytes(Bytes(31))}); },
       "schema: delegate: expected 32 bytes"},
      {"bad delegate before bad name",
       [](cbor::Map& m) {
         // Both entries are wrong, and the error names the delegate: entry 8 is decoded before
         // entry 3 despite its higher number.
         m[3] = Value::uint(1);
         m[8] = Value::array({Value::uint(1)});
       },
       "schema: delegate: expected bytes"},
      {"name missing", [](cbor::Map& m) { m.erase(3); }, "schema: missing field 3 (name)"},
      {"name bytes", [](cbor::Map& m) { m[3] = Value::bytes(Bytes{}); }, "schema: name: expected text"},
      {"email missing", [](cbor::Map& m) { m.erase(4); }, "schema: missing field 4 (email)"},
      {"email uint", [](cbor::Map& m) { m[4] = Value::uint(4); }, "schema: email: expected text"},
      {"created missing", [](cbor::Map& m) { m.erase(5); }, "schema: missing field 5 (created)"},
      {"created text", [&](cbor::Map& m) { m[5] = text; }, "schema: created: expected unsigned integer"},
      {"expires missing", [](cbor::Map& m) { m.erase(6); }, "schema: missing field 6 (expires)"},
      {"expires text", [&](cbor::Map& m) { m[6] = text; }, "schema: expires: expected unsigned integer"},
      {"previous missing", [](cbor::Map& m) { m.erase(7); }, "schema: missing field 7 (previous)"},
      {"previous 16 bytes", [](cbor::Map& m) { m[7] = Value::bytes(Bytes(16)); }, "schema: previous: expected 32 bytes"},
      {"previous uint", [](cbor::Map& m) { m[7] = Value::uint(7); }, "schema: previous: expected bytes"},
  };
  for (const auto& c : cases) {
    // A fresh value for each case keeps one edit from leaking into the next.
    Value v = alice().to_value();
    c.edit(v.as_map());
    auto r = Identity::from_cbor(cbor::encode(v));
    // Must be an ASSERT, since error() on the next line is only meaningful when decoding failed.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }

  EXPECT_EQ(Identity::from_cbor(cbor::encode(Value::array())).error().to_string(), "schema: identity: expected map");
  // A stray byte after a complete record is refused by the CBOR layer, hence the "cbor:" prefix in
  // place of "schema:".
  Bytes trailing = alice().to_cbor();
  trailing.push_back(0);
  EXPECT_EQ(Identity::from_cbor(trailing).error().to_string(), "cbor: trailing bytes after value");
}

TEST(IdentityRecord, NullExpiryAndPredecessorDecode) {
  Identity id = alice();
  // Sets the two entries that the shared record leaves null, so the round trip covers their
  // non-null forms.
  id.expires = 99;
  id.previous = filled(7);
  auto back = Identity::from_cbor(id.to_cbor());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

TEST(IdentityRecord, SuccessorKeepsKeysAndNamesItsPredecessor) {
  const Identity& old = alice();
  // The third argument is the expiry and the fourth the creation time. The delegates are sorted
  // and stripped of duplicates here too, as in decoding. An expiry of 5000 lies well before the
  // creation time and is still kept as given.
  const Identity next = Identity::successor(old, {filled(2), filled(1), filled(2)}, 5000, 1700000000001);
  EXPECT_EQ(next.delegates, (std::vector<KeyId>{filled(1), filled(2)}));
  EXPECT_EQ(next.previous, std::optional<KeyId>(old.key_id()));
  EXPECT_EQ(next.ed25519_pk, old.ed25519_pk);
  EXPECT_EQ(next.mldsa65_pk, old.mldsa65_pk);
  EXPECT_EQ(next.name, old.name);
  EXPECT_EQ(next.email, old.email);
  EXPECT_EQ(next.expires, std::optional<std::uint64_t>(5000));
  EXPECT_EQ(next.created, 1700000000001u);
  EXPECT_NE(next.key_id(), old.key_id());
}

TEST(IdentityRecord, SameInputsSameKeyIdAndEveryFieldCounts) {
  // Building again from the same inputs must give equal keys and an equal id, so key generation
  // may draw on nothing but the secret.
  const Identity a = Identity::from_seeds(secret_from(1), "Alice", "alice@example.org", 1700000000000);
  EXPECT_EQ(a, alice());
  EXPECT_EQ(a.key_id(), alice().key_id());
  Identity later = a;
  // One millisecond's worth of difference in a single field is enough for a new id.
  later.created += 1;
  EXPECT_NE(later.key_id(), a.key_id());
  // Only the secret differs, and both public keys must change, which shows that each of them
  // depends on it.
  const Identity other_secret = Identity::from_seeds(secret_from(2), "Alice", "alice@example.org", 1700000000000);
  EXPECT_NE(other_secret.ed25519_pk, a.ed25519_pk);
  EXPECT_NE(other_secret.mldsa65_pk, a.mldsa65_pk);
}

}  // namespace
}  // namespace vek
