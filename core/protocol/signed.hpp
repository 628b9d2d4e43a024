#pragma once
// A record with the signatures that travel beside it: the CBOR pair [record bytes, [signature
// maps]]. Sync messages, bundles and policy proposal files carry attestations and policies this
// way; the received bytes are not kept, encoding writes the record's canonical bytes again.
#include <optional>
#include <vector>

#include "core/attest/attestation.hpp"
#include "core/attest/policy.hpp"
#include "core/attest/signed_policy.hpp"
#include "core/cbor/value.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/schema.hpp"

namespace vek {

struct SignedAttestation {
  Attestation attestation;
  std::vector<Signature> signatures;
  bool operator==(const SignedAttestation&) const = default;
};

namespace protocol {

cbor::Value encode_signed_attestation(const SignedAttestation& s);
[[nodiscard]] objects::ObjResult<SignedAttestation> decode_signed_attestation(const cbor::Value& v);
// None for null.
[[nodiscard]] objects::ObjResult<std::optional<SignedAttestation>> decode_optional_signed_attestation(
    const cbor::Value& v);

cbor::Value encode_signed_policy(const SignedPolicy& s);
[[nodiscard]] objects::ObjResult<SignedPolicy> decode_signed_policy(const cbor::Value& v);
[[nodiscard]] objects::ObjResult<std::optional<SignedPolicy>> decode_optional_signed_policy(const cbor::Value& v);

// Each element a Signature map, in order; "signatures: expected array" otherwise.
cbor::Value signatures_value(const std::vector<Signature>& sigs);
[[nodiscard]] objects::ObjResult<std::vector<Signature>> decode_signatures(const cbor::Value& v);

}  // namespace protocol
}  // namespace vek
