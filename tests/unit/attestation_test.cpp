/*
 * Builds one attestation of each kind, turns it into CBOR, alters it and checks what the decoder
 * accepts, refuses and normalizes. The helpers supply fixed hashes, a fixed repo id and a fixed
 * clock, so a record differs from another only where a test makes it differ. The refusal tests
 * take a valid record as a Value, change one part of the map, encode it again and compare the
 * exact error text. Top-level keys run 0 version, 1 kind, 2 repo, 3 hlc, 4 body, and the body is
 * itself a map with small integer keys, which is why the edits index by number.
 */
#include "core/attest/attestation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cbor/cbor.hpp"

namespace vek {
namespace {

using cbor::Value;

// Every byte is x, so filled(1) < filled(2) < filled(3) in byte order, which the seal tests rely
// on.
Hash filled(std::uint8_t x) {
  Hash h;
  h.bytes.fill(x);
  return h;
}

RepoId repo() {
  RepoId r;
  r.bytes.fill(0x42);
  return r;
}

// The clock is fixed rather than read, so the same body gives the same bytes and id on each run.
Attestation with_body(AttestationBody body) { return Attestation{std::move(body), repo(), Hlc{1700000000000, 3}}; }

// The list and kinds[] are matched by index: a kind added to one must be added to the other at the
// same place, or the loop compares the wrong name or reads past the array. The tag has an empty
// message, so an empty text has to survive the trip too.
TEST(AttestationRecord, EveryKindRoundTrips) {
  const std::vector<Attestation> all = {
      with_body(RefBody{"main", filled(1), filled(2), 7}),
      with_body(TagBody{"v1.0", filled(3), ""}),
      with_body(SealBody{{filled(1), filled(2)}}),
      with_body(RotateBody{filled(4)}),
      with_body(RevokeBody{filled(5), "lost laptop"}),
      with_body(ReceiptBody{filled(6), filled(7), "ci #12"}),
  };
  const char* kinds[] = {"ref", "tag", "seal", "rotate", "revoke", "receipt"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Attestation& a = all[i];
    EXPECT_EQ(a.kind(), kinds[i]);
    const Bytes bytes = a.to_cbor();
    EXPECT_EQ(a.to_value().as_map().at(1), Value::text(kinds[i]));
    auto back = Attestation::from_cbor(bytes);
    ASSERT_TRUE(back) << kinds[i] << ": " << back.error().to_string();
    EXPECT_EQ(*back, a);
    // The id is the object hash of the encoded record under the Attest kind, so any change to the
    // encoding changes the ids.
    EXPECT_EQ(back->id(), hash::object_id(ObjectKind::Attest, bytes));
  }
}

// The builder takes hashes in any order and with repeats: 3, 1, 3, 2 becomes 1, 2, 3. It also
// stamps the current wall time with a logical counter of 0, so only the time's being non-zero can
// be checked.
TEST(AttestationRecord, SealBuilderSortsAndStamps) {
  const Attestation a = Attestation::new_seal(repo(), {filled(3), filled(1), filled(3), filled(2)});
  ASSERT_NE(a.as<SealBody>(), nullptr);
  EXPECT_EQ(a.as<SealBody>()->hashes, (std::vector<Hash>{filled(1), filled(2), filled(3)}));
  EXPECT_GT(a.hlc.wall_ms, 0u);
  EXPECT_EQ(a.hlc.logical, 0u);
  auto back = Attestation::from_cbor(a.to_cbor());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(back->id(), a.id());

  // The clock is part of the hashed bytes: the same seal one millisecond later is another object.
  Attestation later = a;
  later.hlc.wall_ms += 1;
  EXPECT_NE(later.id(), a.id());
}

// The decoder does not sort or drop repeats on behalf of the sender, as the builder does; it
// refuses a list that is not already in order.
TEST(AttestationRecord, SealLimits) {
  // Swaps the list under body key 0 of a valid seal and encodes the raw value. This goes round
  // new_seal, which would sort the hashes and hide the case under test.
  auto seal_bytes = [](cbor::Array hashes) {
    Value v = with_body(SealBody{{filled(1)}}).to_value();
    v.as_map()[4].as_map()[0] = Value::array(std::move(hashes));
    return cbor::encode(v);
  };
  const std::string bad = "schema: seal: hashes must be 1..4096, sorted and unique";
  auto h = [](std::uint8_t x) { return Value::bytes(filled(x).view()); };
  EXPECT_EQ(Attestation::from_cbor(seal_bytes({h(2), h(1)})).error().to_string(), bad);
  EXPECT_EQ(Attestation::from_cbor(seal_bytes({h(1), h(1)})).error().to_string(), bad);
  EXPECT_EQ(Attestation::from_cbor(seal_bytes({})).error().to_string(), bad);
  // The list is both out of order and holds a 31-byte entry; the entry's length is what gets
  // reported.
  EXPECT_EQ(Attestation::from_cbor(seal_bytes({h(2), Value::bytes(Bytes(31)), h(1)})).error().to_string(),
            "schema: hash: expected 32 bytes");

  // Writes i big-endian into the first two bytes, so byte order follows number order: 255 gives 00
  // ff and 256 gives 01 00. With the low byte first the list would stop ascending at 256. Two
  // bytes keep the hashes unique up to 65536 entries.
  auto ascending = [](std::size_t n) {
    cbor::Array a;
    for (std::size_t i = 0; i < n; ++i) {
      Hash x{};
      x.bytes[0] = static_cast<std::uint8_t>(i >> 8);
      x.bytes[1] = static_cast<std::uint8_t>(i);
      a.push_back(Value::bytes(x.view()));
    }
    return a;
  };
  // 4096 is the last accepted length and 4097 the first refused; both lists are sorted and unique,
  // so length alone decides.
  EXPECT_TRUE(Attestation::from_cbor(seal_bytes(ascending(4096))));
  EXPECT_EQ(Attestation::from_cbor(seal_bytes(ascending(4097))).error().to_string(), bad);
}

// Each case damages a fresh copy of one valid ref record and expects the exact message. The
// logical counter 4294967296 is 2^32, one more than a u32 holds. Quotes and newlines in an unknown
// kind come back escaped in the message.
TEST(AttestationRecord, DecodeErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  // The trailing return type matters: a plain auto would return a copy of the map, and the edits
  // would never reach the record.
  auto body = [](cbor::Map& m) -> cbor::Map& { return m[4].as_map(); };
  const std::vector<Case> cases = {
      {"version missing", [](cbor::Map& m) { m.erase(0); }, "schema: missing field 0 (version)"},
      {"kind missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (kind)"},
      {"kind bytes", [](cbor::Map& m) { m[1] = Value::bytes(Bytes{}); }, "schema: kind: expected text"},
      {"repo missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (repo)"},
      {"repo text", [](cbor::Map& m) { m[2] = Value::text("r"); }, "schema: repo: expected bytes"},
      {"repo 15", [](cbor::Map& m) { m[2] = Value::bytes(Bytes(15)); }, "schema: repo: expected 16 bytes"},
      {"unknown kind, bad repo", [](cbor::Map& m) {
         // Two faults at once: the kind is unknown and the repo is 15 bytes. The repo error wins,
         // so the kind's name is judged only after the repo has been read.
         m[1] = Value::text("Ref");
         m[2] = Value::bytes(Bytes(15));
       }, "schema: repo: expected 16 bytes"},
      {"hlc missing", [](cbor::Map& m) { m.erase(3); }, "schema: missing field 3 (hlc)"},
      {"hlc array", [](cbor::Map& m) { m[3] = Value::array(); }, "schema: hlc: expected map"},
      {"hlc logical too big", [](cbor::Map& m) { m[3].as_map()[1] = Value::uint(4294967296ULL); },
       "schema: hlc.logical: exceeds u32"},
      {"body missing", [](cbor::Map& m) { m.erase(4); }, "schema: missing field 4 (body)"},
      {"body array", [](cbor::Map& m) { m[4] = Value::array(); }, "schema: body: expected map"},
      {"kind Ref", [](cbor::Map& m) { m[1] = Value::text("Ref"); }, "schema: unknown attestation kind \"Ref\""},
      {"kind with quote and newline", [](cbor::Map& m) { m[1] = Value::text("a\"b\n"); },
       "schema: unknown attestation kind \"a\\\"b\\n\""},
      {"ref name missing", [&](cbor::Map& m) { body(m).erase(0); }, "schema: missing field 0 (name)"},
      {"ref name uint", [&](cbor::Map& m) { body(m)[0] = Value::uint(0); }, "schema: name: expected text"},
      {"ref old text", [&](cbor::Map& m) { body(m)[1] = Value::text(""); }, "schema: old_state: expected bytes"},
      {"ref old short", [&](cbor::Map& m) { body(m)[1] = Value::bytes(Bytes(3)); }, "schema: old_state: expected 32 bytes"},
      {"ref new missing", [&](cbor::Map& m) { body(m).erase(2); }, "schema: missing field 2 (new_state)"},
      {"ref serial missing", [&](cbor::Map& m) { body(m).erase(3); }, "schema: missing field 3 (serial)"},
      {"ref serial text", [&](cbor::Map& m) { body(m)[3] = Value::text("1"); },
       "schema: serial: expected unsigned integer"},
  };
  const Attestation ref = with_body(RefBody{"main", filled(1), filled(2), 7});
  for (const auto& c : cases) {
    // A new Value for each case, so one edit does not carry over into the next.
    Value v = ref.to_value();
    c.edit(v.as_map());
    auto r = Attestation::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(Attestation::from_cbor(cbor::encode(Value::array())).error().to_string(), "schema: attest: expected map");
}

// The key is the field's number inside the body map, not in the record. Each row is used twice:
// once with the wrong value put in, once with the field removed.
TEST(AttestationRecord, BodyErrorsPerKind) {
  struct Case {
    Attestation a;
    std::uint64_t key;
    Value value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {with_body(TagBody{"v1", filled(1), "m"}), 1, Value::bytes(Bytes(2)), "schema: state: expected 32 bytes"},
      {with_body(TagBody{"v1", filled(1), "m"}), 2, Value::uint(1), "schema: message: expected text"},
      {with_body(SealBody{{filled(1)}}), 0, Value::map(), "schema: hashes: expected array"},
      {with_body(RotateBody{filled(1)}), 0, Value::text(""), "schema: new: expected bytes"},
      {with_body(RevokeBody{filled(1), "r"}), 0, Value::bytes(Bytes(1)), "schema: key: expected 32 bytes"},
      {with_body(RevokeBody{filled(1), "r"}), 1, Value::bytes(Bytes(1)), "schema: reason: expected text"},
      {with_body(ReceiptBody{filled(1), filled(2), "r"}), 0, Value::null(), "schema: receipt: expected bytes"},
      {with_body(ReceiptBody{filled(1), filled(2), "r"}), 1, Value::null(), "schema: state: expected bytes"},
      {with_body(ReceiptBody{filled(1), filled(2), "r"}), 2, Value::null(), "schema: run: expected text"},
  };
  for (const auto& c : cases) {
    Value v = c.a.to_value();
    v.as_map()[4].as_map()[c.key] = c.value;
    auto r = Attestation::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    // And the field missing altogether.
    Value w = c.a.to_value();
    w.as_map()[4].as_map().erase(c.key);
    auto missing = Attestation::from_cbor(cbor::encode(w));
    ASSERT_FALSE(missing);
    // The table does not carry the field's name, so the text is compared only up to the bracket:
    // key 1 must give "schema: missing field 1 (".
    EXPECT_TRUE(missing.error().to_string().starts_with("schema: missing field " + std::to_string(c.key) + " ("))
        << missing.error().to_string();
  }
}

// Unknown keys, 9 in the body and 5 at the top, do not make a record invalid, but they are not
// kept either: the decoded value equals the one without them.
TEST(AttestationRecord, ExtraKeysAreDropped) {
  const Attestation a = with_body(TagBody{"v1", filled(1), "m"});
  Value v = a.to_value();
  v.as_map()[4].as_map()[9] = Value::uint(9);
  v.as_map()[5] = Value::null();
  const Bytes received = cbor::encode(v);
  auto back = Attestation::from_cbor(received);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // The id is computed from the record encoded again without the extra keys, so it is not the hash
  // of the bytes received. Code that looks an object up by its received bytes must not use id() in
  // its place.
  EXPECT_NE(back->id(), hash::object_id(ObjectKind::Attest, received));
  Bytes trailing = a.to_cbor();
  // 0xf6 is CBOR's null, a complete value of its own; anything after the record is refused, even
  // when it is well formed.
  trailing.push_back(0xf6);
  EXPECT_EQ(Attestation::from_cbor(trailing).error().to_string(), "cbor: trailing bytes after value");
}

}  // namespace
}  // namespace vek
