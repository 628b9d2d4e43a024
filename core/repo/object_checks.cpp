// The record checks of the kinds whose decoders live above the object store (operations,
// attestations, policies, receipts), handed to the integrity checks once per process.
#include "core/attest/attestation.hpp"
#include "core/attest/policy.hpp"
#include "core/attest/receipt.hpp"
#include "core/repo/op.hpp"
#include "core/repo/repo.hpp"
#include "core/store/check_object.hpp"

namespace vek::repo {

namespace {

template <class F>
std::expected<void, ObjectError> discard(F&& decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return {};
}

}  // namespace

// Registered on every call rather than once: four table entries cost nothing, and a check a
// test put in their place does not outlive the next repository opened.
void register_object_checks() {
  objects::register_body_check(
      ObjectKind::Op, [](ByteView b) { return discard(Op::decode(b)); },
      [](ByteView b) { return discard(Op::decode_v1(b)); });
  objects::register_body_check(ObjectKind::Attest, [](ByteView b) { return discard(Attestation::from_cbor(b)); });
  objects::register_body_check(ObjectKind::Policy, [](ByteView b) { return discard(Policy::from_cbor(b)); });
  objects::register_body_check(ObjectKind::Receipt, [](ByteView b) { return discard(Receipt::from_cbor(b)); });
}

}  // namespace vek::repo
