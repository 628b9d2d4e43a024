/*
 * Encodes and decodes run receipts, and checks the signed bundle of receipt, attestation,
 * signatures and runner identity. The parts are linked by id: the attestation's body names the
 * receipt's id, and the runner signs the attestation's id. SignedReceipt::from_cbor only parses,
 * so a caller must run verify before relying on the contents. Ids are hashed from a fresh encoding
 * of the fields, so each field has to survive encoding and decoding unchanged.
 */
#include "core/attest/receipt.hpp"

#include "core/cbor/cbor.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/schema.hpp"
#include "core/objects/lists.hpp"

namespace vek {

namespace {

using cbor::Value;
using objects::ObjResult;
using objects::schema_error;

Value hash_value(const Hash& h) { return Value::bytes(h.view()); }

Value hashes_value(const std::vector<Hash>& hs) {
  cbor::Array a(hs.size());
  for (std::size_t i = 0; i < hs.size(); ++i) a[i] = hash_value(hs[i]);
  return Value::array(std::move(a));
}

ObjResult<std::vector<Hash>> hash_array_field(const cbor::Map& m, std::uint64_t key, std::string_view name) {
  VEK_TRY(auto items, objects::array_field(m, key, name));
  // The list is not sorted here, unlike a policy's key lists: order and repeats are part of the
  // encoding, and so of the receipt's id.
  return objects::decode_hashes(*items, name);
}

}  // namespace

Value Receipt::to_value() const {
  cbor::Map m;
  m[0] = Value::uint(1);
  m[1] = Value::text(job_name);
  m[2] = hash_value(pipeline_hash);
  m[3] = hash_value(scope_tree_hash);
  m[4] = hashes_value(inputs);
  m[5] = hash_value(environment);
  m[6] = hashes_value(outputs);
  m[7] = Value::uint(exit_code);
  m[8] = Value::uint(duration_ms);
  return Value::map(std::move(m));
}

Bytes Receipt::to_cbor() const { return cbor::encode(to_value()); }

Hash Receipt::id() const { return hash::object_id(ObjectKind::Receipt, to_cbor()); }

std::expected<Receipt, ObjectError> Receipt::from_cbor(ByteView bytes) {
  auto decoded = objects::decode_map(bytes, "receipt");
  if (!decoded) return std::unexpected(decoded.error());
  const cbor::Map& m = decoded->as_map();
  VEK_CHECK(objects::check_version(m));
  // The exit code's type is checked first and its range only after the fields before it.
  VEK_TRY(auto exit_code, objects::u64_field(m, 7, "exit_code"));
  Receipt r;
  VEK_TRY(auto job, objects::text_field(m, 1, "job_name"));
  r.job_name = *job;
  VEK_TRY(r.pipeline_hash, objects::hash_field(m, 2, "pipeline_hash"));
  VEK_TRY(r.scope_tree_hash, objects::hash_field(m, 3, "scope_tree_hash"));
  VEK_TRY(r.inputs, hash_array_field(m, 4, "inputs"));
  VEK_TRY(r.environment, objects::hash_field(m, 5, "environment"));
  VEK_TRY(r.outputs, hash_array_field(m, 6, "outputs"));
  // Without this test the cast would drop the high bits: 4294967296 would become 0, and a nonzero
  // code would read as zero.
  if (exit_code > 0xffffffffULL) return schema_error("exit_code: expected u32");
  r.exit_code = static_cast<std::uint32_t>(exit_code);
  VEK_TRY(r.duration_ms, objects::u64_field(m, 8, "duration_ms"));
  return r;
}

ReceiptCheckError ReceiptCheckError::not_receipt() {
  return {Kind::NotReceipt, "the attestation is not of kind receipt"};
}
ReceiptCheckError ReceiptCheckError::wrong_receipt() {
  return {Kind::WrongReceipt, "the attestation names a different receipt"};
}
ReceiptCheckError ReceiptCheckError::no_runner_signature(const KeyId& runner) {
  return {Kind::NoRunnerSignature, "no signature by the runner " + runner.to_hex_prefix(12)};
}
ReceiptCheckError ReceiptCheckError::runner_signature_invalid(SignatureError e) {
  return {Kind::RunnerSignatureInvalid, "the runner's signature does not verify: " + std::string(vek::to_string(e))};
}
ReceiptCheckError ReceiptCheckError::malformed(std::string text) { return {Kind::Malformed, std::move(text)}; }

Bytes SignedReceipt::to_cbor() const {
  cbor::Array sigs(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) sigs[i] = signatures[i].to_value();
  cbor::Array a(4);
  // Receipt, attestation and identity go in as byte strings holding their own encodings, so that
  // each is read back by its own from_cbor; the signatures are nested as plain values.
  a[0] = Value::bytes(receipt.to_cbor());
  a[1] = Value::bytes(attestation.to_cbor());
  a[2] = Value::array(std::move(sigs));
  a[3] = Value::bytes(runner.to_cbor());
  return cbor::encode(Value::array(std::move(a)));
}

std::expected<SignedReceipt, ReceiptCheckError> SignedReceipt::from_cbor(ByteView bytes) {
  // Turns an object error into a Malformed one, so that from_cbor fails with that single kind and
  // the other kinds are left to verify.
  const auto malformed = [](const ObjectError& e) { return std::unexpected(ReceiptCheckError::malformed(e.to_string())); };
  const auto schema = [&](const char* text) { return malformed(ObjectError::schema(text)); };
  auto decoded = cbor::decode(bytes);
  if (!decoded) return malformed(ObjectError::from_cbor(decoded.error()));
  if (!decoded->is_array()) return schema("signed receipt: expected array");
  const cbor::Array& a = decoded->as_array();
  // The size must be exactly 4, which is what makes the indexing from a[0] to a[3] below valid.
  if (a.size() != 4)
    return std::unexpected(ReceiptCheckError::malformed("signed receipt: expected [receipt, attest, sigs, identity]"));

  SignedReceipt out;
  if (!a[0].is_bytes()) return schema("receipt: expected bytes");
  auto receipt = Receipt::from_cbor(a[0].as_bytes());
  if (!receipt) return malformed(receipt.error());
  out.receipt = std::move(*receipt);

  if (!a[1].is_bytes()) return schema("attest: expected bytes");
  auto attestation = Attestation::from_cbor(a[1].as_bytes());
  if (!attestation) return malformed(attestation.error());
  out.attestation = std::move(*attestation);

  if (!a[2].is_array()) return schema("sigs: expected array");
  // An empty array is accepted here; it is verify that then finds no signature by the runner.
  for (const Value& v : a[2].as_array()) {
    auto sig = Signature::from_value(v);
    if (!sig) return malformed(sig.error());
    out.signatures.push_back(std::move(*sig));
  }

  if (!a[3].is_bytes()) return schema("identity: expected bytes");
  auto runner = Identity::from_cbor(a[3].as_bytes());
  if (!runner) return malformed(runner.error());
  out.runner = std::move(*runner);
  return out;
}

std::expected<void, ReceiptCheckError> SignedReceipt::verify() const {
  // Kind and receipt id are compared before any signature, so a mismatch is reported as such even
  // if the signature is bad too. Success means that the runner signed for this receipt, not that
  // the run succeeded: exit_code is not looked at.
  const auto* body = attestation.as<ReceiptBody>();
  if (body == nullptr) return std::unexpected(ReceiptCheckError::not_receipt());
  if (body->receipt != receipt.id()) return std::unexpected(ReceiptCheckError::wrong_receipt());
  const KeyId runner_key = runner.key_id();
  const Hash digest = attestation.id();
  for (const Signature& sig : signatures) {
    // Signatures by other keys are passed over, not refused. If the runner's own are bad and then
    // good, the result is RunnerSignatureInvalid, whereas Policy::count_root_signatures would go
    // on to the good one.
    if (sig.key != runner_key) continue;
    // Only the runner's first signature counts; a later one is never tried.
    auto ok = runner.verify(sig, SigningDomain::Attest, digest);
    if (!ok) return std::unexpected(ReceiptCheckError::runner_signature_invalid(ok.error()));
    return {};
  }
  return std::unexpected(ReceiptCheckError::no_runner_signature(runner_key));
}

}  // namespace vek
