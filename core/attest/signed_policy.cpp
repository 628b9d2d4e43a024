/*
 * Stores a policy with its signatures as a two-element CBOR array: the policy's own encoding as a
 * byte string, then the signatures. Reading only parses both; whether the signatures hold is
 * decided by Policy::check_self_signed and Policy::count_root_signatures.
 */
#include "core/attest/signed_policy.hpp"

#include "core/cbor/cbor.hpp"
#include "core/objects/schema.hpp"

namespace vek {

using cbor::Value;

Value SignedPolicy::to_value() const {
  cbor::Array sigs(signatures.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) sigs[i] = signatures[i].to_value();
  cbor::Array pair(2);
  pair[0] = Value::bytes(policy.to_cbor());
  pair[1] = Value::array(std::move(sigs));
  return Value::array(std::move(pair));
}

Bytes SignedPolicy::to_cbor() const { return cbor::encode(to_value()); }

std::expected<SignedPolicy, ObjectError> SignedPolicy::from_cbor(ByteView bytes) {
  auto decoded = cbor::decode(bytes);
  if (!decoded) return objects::cbor_error(decoded.error());
  // The order of the tests matters: the value must be known to be an array, and its size to be 2,
  // before elements 0 and 1 are touched.
  if (!decoded->is_array() || decoded->as_array().size() != 2 || !decoded->as_array()[0].is_bytes() ||
      !decoded->as_array()[1].is_array())
    return objects::schema_error("signed policy: expected [policy, sigs]");
  const cbor::Array& pair = decoded->as_array();
  SignedPolicy out;
  auto policy = Policy::from_cbor(pair[0].as_bytes());
  if (!policy) return std::unexpected(std::move(policy.error()));
  out.policy = std::move(*policy);
  // One malformed signature refuses the whole record, while an empty list is accepted.
  for (const Value& v : pair[1].as_array()) {
    auto sig = Signature::from_value(v);
    if (!sig) return std::unexpected(std::move(sig.error()));
    out.signatures.push_back(std::move(*sig));
  }
  return out;
}

}  // namespace vek
