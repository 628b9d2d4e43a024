/*
 * Tests the receipt record and its signed form: encoding to CBOR and back, the exact text of
 * decode errors, and the outcome of verification. Helpers build fixed receipts, secrets and
 * identities, so a test can start from a valid value and spoil one part of it. The signed tests
 * share one lazily built fixture; they assemble a signed receipt, sign its attestation's id, then
 * decode or verify the result. Expected errors are compared as whole strings, so rewording a
 * message or reordering the checks behind it breaks these tests.
 */
#include "core/attest/receipt.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cbor/cbor.hpp"
#include "core/identity/secret.hpp"

namespace vek {
namespace {

using cbor::Value;

// Different arguments give hashes that differ in every byte, so two hash fields swapped by the
// encoder or decoder would show up as unequal.
Hash filled(std::uint8_t x) {
  Hash h;
  h.bytes.fill(x);
  return h;
}

// Each byte is seven more than the one before, modulo 256: with start 11, index 35 gives 11 + 245
// = 256, which the cast wraps to 0. Secrets from different starts differ at every position, and
// the same start gives the same bytes on each run.
Secret secret_from(std::uint8_t start) {
  std::array<std::uint8_t, 64> b;
  for (int i = 0; i < 64; ++i) b[i] = static_cast<std::uint8_t>(start + 7 * i);
  return Secret(b);
}

// The two inputs are equal on purpose of coverage: a codec that dropped duplicates would fail the
// round trip. The trailing numbers are exit code 2 and a duration of 1234 ms.
Receipt sample_receipt() {
  return Receipt{"build", filled(1), filled(2), {filled(3), filled(3)}, filled(4), {filled(5)}, 2, 1234};
}

// Members initialise in declaration order, so each secret must stay above the identity derived
// from it.
struct Fixture {
  Secret runner_secret = secret_from(11);
  Identity runner = Identity::from_seeds(runner_secret, "ci", "ci@example.org", 5);
  Secret other_secret = secret_from(12);
  Identity other = Identity::from_seeds(other_secret, "x", "", 6);

  // Builds the same receipt and attestation on every call, so a signature made over one result's
  // attestation also fits another's. To sign, call it with an empty list first, sign the
  // attestation it returns, then set the signatures or call it again with them.
  SignedReceipt make(std::vector<Signature> sigs) const {
    SignedReceipt s;
    s.receipt = sample_receipt();
    RepoId repo;
    // The attestation is tied to the receipt by id alone, so changing the receipt afterwards
    // breaks the link until this is rebuilt.
    s.attestation = Attestation{ReceiptBody{s.receipt.id(), filled(9), "run 1"}, repo, Hlc{10, 0}};
    s.signatures = std::move(sigs);
    s.runner = runner;
    return s;
  }
  // The key id written into the signature comes from the identity while the signing uses the
  // secret, so the two must be a matching pair for verification to succeed.
  Signature sign_by(const Secret& secret, const Identity& id, const Attestation& a) const {
    return identity::sign(secret, SigningDomain::Attest, id.key_id(), a.id());
  }
};

// The function-local static is built on first use and then shared, so key derivation runs once; it
// is const because tests must not affect one another.
const Fixture& fx() {
  static const Fixture f;
  return f;
}

TEST(ReceiptRecord, RoundTrip) {
  const Receipt r = sample_receipt();
  const Bytes bytes = r.to_cbor();
  auto back = Receipt::from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // The id is the hash of the encoded bytes under the receipt kind, so any change to the encoding
  // changes the ids.
  EXPECT_EQ(r.id(), hash::object_id(ObjectKind::Receipt, bytes));
  EXPECT_EQ(r.to_value().as_map().size(), 9u);
}

// Pins the order of the checks as well as their wording, by including cases with two faults where
// just one may be reported.
TEST(ReceiptRecord, DecodeErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(cbor::Map&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit code missing", [](cbor::Map& m) { m.erase(7); }, "schema: missing field 7 (exit_code)"},
      {"exit code text before missing job", [](cbor::Map& m) {
         // Two faults at once: the wrong type in field 7 must be reported ahead of the absent
         // field 1, so the exit code's type is checked before the job name is looked up.
         m[7] = Value::text("0");
         m.erase(1);
       }, "schema: exit_code: expected unsigned integer"},
      {"job missing", [](cbor::Map& m) { m.erase(1); }, "schema: missing field 1 (job_name)"},
      {"job bytes", [](cbor::Map& m) { m[1] = Value::bytes(Bytes{}); }, "schema: job_name: expected text"},
      {"pipeline missing", [](cbor::Map& m) { m.erase(2); }, "schema: missing field 2 (pipeline_hash)"},
      {"pipeline text", [](cbor::Map& m) { m[2] = Value::text(""); }, "schema: pipeline_hash: expected bytes"},
      {"pipeline short", [](cbor::Map& m) { m[2] = Value::bytes(Bytes(31)); }, "schema: pipeline_hash: expected 32 bytes"},
      {"scope short", [](cbor::Map& m) { m[3] = Value::bytes(Bytes(1)); }, "schema: scope_tree_hash: expected 32 bytes"},
      {"inputs missing", [](cbor::Map& m) { m.erase(4); }, "schema: missing field 4 (inputs)"},
      {"inputs map", [](cbor::Map& m) { m[4] = Value::map(); }, "schema: inputs: expected array"},
      {"input 20 bytes", [](cbor::Map& m) { m[4] = Value::array({Value::bytes(Bytes(20))}); },
       "schema: inputs: expected 32 bytes"},
      {"input text", [](cbor::Map& m) { m[4] = Value::array({Value::text("")}); }, "schema: inputs: expected bytes"},
      {"environment missing", [](cbor::Map& m) { m.erase(5); }, "schema: missing field 5 (environment)"},
      {"outputs missing", [](cbor::Map& m) { m.erase(6); }, "schema: missing field 6 (outputs)"},
      {"output short", [](cbor::Map& m) { m[6] = Value::array({Value::bytes(Bytes(2))}); },
       "schema: outputs: expected 32 bytes"},
      {"exit code 2^32", [](cbor::Map& m) { m[7] = Value::uint(4294967296ULL); }, "schema: exit_code: expected u32"},
      {"exit code 2^32 with bad outputs", [](cbor::Map& m) {
         // The range of the exit code is checked later than its type: here 2^32 is a valid
         // unsigned integer, so the bad outputs field is reported first.
         m[7] = Value::uint(4294967296ULL);
         m[6] = Value::uint(0);
       }, "schema: outputs: expected array"},
      {"duration missing", [](cbor::Map& m) { m.erase(8); }, "schema: missing field 8 (duration_ms)"},
      {"duration text", [](cbor::Map& m) { m[8] = Value::text(""); }, "schema: duration_ms: expected unsigned integer"},
  };
  for (const auto& c : cases) {
    // A fresh value per case keeps one edit from leaking into the next.
    Value v = sample_receipt().to_value();
    c.edit(v.as_map());
    auto r = Receipt::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  Value max = sample_receipt().to_value();
  // 2^32 - 1 is the largest exit code that fits in 32 bits and must be accepted, the counterpart
  // of the rejected 2^32 above.
  max.as_map()[7] = Value::uint(4294967295ULL);
  EXPECT_TRUE(Receipt::from_cbor(cbor::encode(max)));
  EXPECT_EQ(Receipt::from_cbor(cbor::encode(Value::array())).error().to_string(), "schema: receipt: expected map");
}

TEST(SignedReceiptForm, RoundTripIsStable) {
  const Fixture& f = fx();
  SignedReceipt s = f.make({});
  // Signing comes after assembly because the signature covers the id of the attestation that
  // make() created.
  s.signatures = {f.sign_by(f.runner_secret, f.runner, s.attestation)};
  const Bytes bytes = s.to_cbor();
  auto back = SignedReceipt::from_cbor(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->to_cbor(), bytes);
  EXPECT_TRUE(back->verify());
}

TEST(SignedReceiptForm, DecodeErrors) {
  const Fixture& f = fx();
  const SignedReceipt s = f.make({});
  const Value good = *cbor::decode(s.to_cbor());
  struct Case {
    const char* what;
    std::function<void(cbor::Array&)> edit;
    std::string error;
  };
  // Declared before the table because one case captures it by reference and encodes it when the
  // edit runs.
  Value no_env = sample_receipt().to_value();
  no_env.as_map().erase(5);
  const std::vector<Case> cases = {
      {"three items", [](cbor::Array& a) { a.pop_back(); }, "signed receipt: expected [receipt, attest, sigs, identity]"},
      {"receipt text", [](cbor::Array& a) { a[0] = Value::text(""); }, "schema: receipt: expected bytes"},
      {"receipt without environment", [&](cbor::Array& a) { a[0] = Value::bytes(cbor::encode(no_env)); },
       "schema: missing field 5 (environment)"},
      {"receipt trailing", [](cbor::Array& a) { a[0].as_bytes().push_back(0); }, "cbor: trailing bytes after value"},
      {"attest text", [](cbor::Array& a) { a[1] = Value::text(""); }, "schema: attest: expected bytes"},
      {"attest not a map", [](cbor::Array& a) { a[1] = Value::bytes(cbor::encode(Value::uint(1))); },
       "schema: attest: expected map"},
      {"sigs bytes", [](cbor::Array& a) { a[2] = Value::bytes(Bytes{}); }, "schema: sigs: expected array"},
      {"sig not a map", [](cbor::Array& a) { a[2] = Value::array({Value::uint(1)}); }, "schema: signature: expected map"},
      {"identity array", [](cbor::Array& a) { a[3] = Value::array(); }, "schema: identity: expected bytes"},
      {"identity not a map", [](cbor::Array& a) { a[3] = Value::bytes(cbor::encode(Value::array())); },
       "schema: identity: expected map"},
  };
  for (const auto& c : cases) {
    // Edits work on a copy, so the decoded original stays intact for the next case.
    Value v = good;
    c.edit(v.as_array());
    auto r = SignedReceipt::from_cbor(cbor::encode(v));
    ASSERT_FALSE(r) << c.what;
    // Faults in nested parts, including plain CBOR errors, must surface as the same kind as faults
    // in the outer array.
    EXPECT_EQ(r.error().kind, ReceiptCheckError::Kind::Malformed) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  EXPECT_EQ(SignedReceipt::from_cbor(cbor::encode(Value::map())).error().to_string(),
            "schema: signed receipt: expected array");
  // Here the extra byte follows the outer array, whereas the table's case puts it inside the
  // embedded receipt bytes; both must be refused.
  Bytes trailing = s.to_cbor();
  trailing.push_back(0);
  EXPECT_EQ(SignedReceipt::from_cbor(trailing).error().to_string(), "cbor: trailing bytes after value");
}

TEST(SignedReceiptForm, VerificationOutcomes) {
  const Fixture& f = fx();
  const SignedReceipt base = f.make({});
  const Signature by_runner = f.sign_by(f.runner_secret, f.runner, base.attestation);
  const Signature by_other = f.sign_by(f.other_secret, f.other, base.attestation);
  Signature runner_bad_ml = by_runner;
  // Flipping one bit of the ML-DSA part leaves the Ed25519 part valid, so the expected error can
  // come from the second check alone.
  runner_bad_ml.ml[7] ^= 0x10;

  // A signature by another key ahead of the runner's must be skipped, not treated as a failure.
  SignedReceipt other_first = f.make({by_other, by_runner});
  EXPECT_TRUE(other_first.verify());

  struct Case {
    const char* what;
    SignedReceipt s;
    std::string error;
  };
  std::vector<Case> cases;
  // A good runner signature later in the list does not rescue a bad earlier one.
  cases.push_back({"first runner signature bad", f.make({runner_bad_ml, by_runner}),
                   "the runner's signature does not verify: ML-DSA-65 signature invalid"});
  cases.push_back({"no runner signature", f.make({by_other}),
                   "no signature by the runner " + f.runner.key_id().to_hex_prefix(12)});
  cases.push_back({"empty list", f.make({}), "no signature by the runner " + f.runner.key_id().to_hex_prefix(12)});
  {
    SignedReceipt s = f.make({by_runner});
    RepoId repo;
    // The signature still belongs to the replaced attestation, so the expected message also shows
    // that the kind is checked before the signature.
    s.attestation = Attestation::new_seal(repo, {filled(1)});
    cases.push_back({"seal attestation", s, "the attestation is not of kind receipt"});
  }
  {
    SignedReceipt s = f.make({by_runner});
    // Going from 1234 to 1235 ms changes the receipt's id while the attestation and its signature
    // stay valid, leaving the id comparison as the sole cause of failure.
    s.receipt.duration_ms += 1;
    cases.push_back({"other receipt", s, "the attestation names a different receipt"});
  }
  {
    // Signed over a different attestation (another run label): Ed25519 fails first.
    SignedReceipt s = f.make({});
    Attestation other = s.attestation;
    std::get<ReceiptBody>(other.body).run = "run 2";
    // The key id is still the runner's, so the signature is found and then fails, rather than
    // being reported as absent.
    s.signatures = {f.sign_by(f.runner_secret, f.runner, other)};
    cases.push_back({"signature over another attestation", s,
                     "the runner's signature does not verify: Ed25519 signature invalid"});
  }
  for (const auto& c : cases) {
    auto r = c.s.verify();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  // A seal attestation still decodes inside a signed receipt; only verification refuses it.
  SignedReceipt seal = f.make({by_runner});
  RepoId repo;
  seal.attestation = Attestation::new_seal(repo, {filled(1)});
  auto decoded = SignedReceipt::from_cbor(seal.to_cbor());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->verify().error().kind, ReceiptCheckError::Kind::NotReceipt);
}

}  // namespace
}  // namespace vek
