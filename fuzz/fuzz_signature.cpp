// Signature lists from arbitrary bytes, and verification of whatever decodes against a fixed
// identity: no crash on any hint encoding or coefficient range.
#include <cstddef>
#include <cstdint>

#include "core/identity/identity.hpp"
#include "core/identity/secret.hpp"

namespace {
const vek::Identity& fixed_identity() {
  static const vek::Identity id = [] {
    std::array<std::uint8_t, 64> seed{};
    for (int i = 0; i < 64; ++i) seed[i] = static_cast<std::uint8_t>(i);
    return vek::Identity::from_seeds(vek::Secret(seed), "fuzz", "", 0);
  }();
  return id;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sigs = vek::Signature::list_from_cbor(vek::ByteView(data, size));
  if (!sigs) return 0;
  auto again = vek::Signature::list_from_cbor(vek::Signature::list_to_cbor(*sigs));
  if (!again || *again != *sigs) __builtin_trap();
  const vek::Identity& id = fixed_identity();
  for (vek::Signature s : *sigs) {
    s.key = id.key_id();  // reach both algorithms, not just the key check
    if (id.verify(s, vek::SigningDomain::Change, vek::Hash{})) __builtin_trap();  // a forgery
  }
  return 0;
}
