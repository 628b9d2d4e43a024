#pragma once
// A record of one run of a job on a state, made and signed by a runner elsewhere, and the
// signed form in which the system receives, checks, keeps and exports it.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/attest/attestation.hpp"
#include "core/cbor/value.hpp"
#include "core/hash/hash.hpp"
#include "core/identity/identity.hpp"
#include "core/identity/signature.hpp"
#include "core/objects/object_error.hpp"

namespace vek {

struct Receipt {
  std::string job_name;
  Hash pipeline_hash;
  Hash scope_tree_hash;
  std::vector<Hash> inputs;  // runner's order, repeats allowed
  Hash environment;
  std::vector<Hash> outputs;
  std::uint32_t exit_code = 0;
  std::uint64_t duration_ms = 0;

  cbor::Value to_value() const;
  Bytes to_cbor() const;
  Hash id() const;
  [[nodiscard]] static std::expected<Receipt, ObjectError> from_cbor(ByteView bytes);

  bool operator==(const Receipt&) const = default;
};

struct ReceiptCheckError {
  enum class Kind : std::uint8_t { NotReceipt, WrongReceipt, NoRunnerSignature, RunnerSignatureInvalid, Malformed };
  Kind kind;
  std::string message;  // the display text

  static ReceiptCheckError not_receipt();
  static ReceiptCheckError wrong_receipt();
  static ReceiptCheckError no_runner_signature(const KeyId& runner);
  static ReceiptCheckError runner_signature_invalid(SignatureError e);
  static ReceiptCheckError malformed(std::string text);

  const std::string& to_string() const { return message; }
  bool operator==(const ReceiptCheckError&) const = default;
};

// [receipt bytes, attestation bytes, signature maps, runner identity bytes]
struct SignedReceipt {
  Receipt receipt;
  Attestation attestation;
  std::vector<Signature> signatures;
  Identity runner;

  Bytes to_cbor() const;
  [[nodiscard]] static std::expected<SignedReceipt, ReceiptCheckError> from_cbor(ByteView bytes);
  // The attestation states this receipt, and the runner's first signature on it verifies.
  [[nodiscard]] std::expected<void, ReceiptCheckError> verify() const;
};

}  // namespace vek
