/*
 * Converts signed attestations and policies to CBOR values and back. Both record decoders take one
 * path: the outer pair is checked, the record is parsed out of the byte string in its first item,
 * then the signatures are read from the second. The first step that fails ends the decode with its
 * error. Nothing here compares a signature with its record, so a decoded value is well formed but
 * not yet verified.
 */
#include "core/protocol/signed.hpp"

#include "core/error/try.hpp"

namespace vek::protocol {

namespace {

// Checks the pair's shape and hands back its two items.
objects::ObjResult<const cbor::Array*> pair_items(const cbor::Value& v, std::string_view name,
                                                  std::string_view shape) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, name));
  // Callers index items 0 and 1 unchecked, so this test must come first; a third item is refused
  // too.
  if (items->size() != 2) return objects::schema_error(std::string(name) + ": expected " + std::string(shape));
  return items;
}

}  // namespace

cbor::Value signatures_value(const std::vector<Signature>& sigs) {
  cbor::Array out;
  out.reserve(sigs.size());
  for (const Signature& s : sigs) out.push_back(s.to_value());
  return cbor::Value::array(std::move(out));
}

// One bad element fails the whole list. An empty array decodes to an empty vector, so a caller
// that needs a signature must test for one, as `rights` does for a push.
objects::ObjResult<std::vector<Signature>> decode_signatures(const cbor::Value& v) {
  VEK_TRY(const cbor::Array* items, objects::as_array(v, "signatures"));
  std::vector<Signature> out;
  for (const cbor::Value& item : *items) {
    VEK_TRY(Signature s, Signature::from_value(item));
    out.push_back(std::move(s));
  }
  return out;
}

cbor::Value encode_signed_attestation(const SignedAttestation& s) {
  return cbor::Value::array({cbor::Value::bytes(s.attestation.to_cbor()), signatures_value(s.signatures)});
}

objects::ObjResult<SignedAttestation> decode_signed_attestation(const cbor::Value& v) {
  VEK_TRY(const cbor::Array* items, pair_items(v, "signed attest", "[attest, sigs]"));
  VEK_TRY(const Bytes* bytes, objects::as_bytes((*items)[0], "attest"));
  VEK_TRY(Attestation a, Attestation::from_cbor(*bytes));
  VEK_TRY(std::vector<Signature> sigs, decode_signatures((*items)[1]));
  return SignedAttestation{std::move(a), std::move(sigs)};
}

objects::ObjResult<std::optional<SignedAttestation>> decode_optional_signed_attestation(const cbor::Value& v) {
  // Only null means absent; a malformed pair is an error, not none.
  if (v.is_null()) return std::optional<SignedAttestation>{};
  VEK_TRY(SignedAttestation s, decode_signed_attestation(v));
  return std::optional<SignedAttestation>(std::move(s));
}

// `to_value` has to keep writing the two-item pair that `decode_signed_policy` reads.
cbor::Value encode_signed_policy(const SignedPolicy& s) { return s.to_value(); }

objects::ObjResult<SignedPolicy> decode_signed_policy(const cbor::Value& v) {
  VEK_TRY(const cbor::Array* items, pair_items(v, "signed policy", "[policy, sigs]"));
  VEK_TRY(const Bytes* bytes, objects::as_bytes((*items)[0], "policy"));
  VEK_TRY(Policy p, Policy::from_cbor(*bytes));
  VEK_TRY(std::vector<Signature> sigs, decode_signatures((*items)[1]));
  return SignedPolicy{std::move(p), std::move(sigs)};
}

objects::ObjResult<std::optional<SignedPolicy>> decode_optional_signed_policy(const cbor::Value& v) {
  if (v.is_null()) return std::optional<SignedPolicy>{};
  VEK_TRY(SignedPolicy s, decode_signed_policy(v));
  return std::optional<SignedPolicy>(std::move(s));
}

}  // namespace vek::protocol
