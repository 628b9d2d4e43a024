#pragma once
// A policy with the signatures it carries, as it travels and as a proposal file holds it:
// the canonical array [policy bytes, array of signature maps].
#include <expected>
#include <vector>

#include "core/attest/policy.hpp"
#include "core/cbor/value.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/object_error.hpp"

namespace vek {

struct SignedPolicy {
  Policy policy;
  std::vector<Signature> signatures;

  // The pair as a value (sync messages carry it so) and as its bytes.
  cbor::Value to_value() const;
  Bytes to_cbor() const;
  // Exactly one canonical item; bytes after it are TrailingBytes.
  [[nodiscard]] static std::expected<SignedPolicy, ObjectError> from_cbor(ByteView bytes);

  bool operator==(const SignedPolicy&) const = default;
};

}  // namespace vek
