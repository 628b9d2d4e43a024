// Attestation records from arbitrary bytes: decoding never crashes, and whatever decodes
// encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>

#include "core/attest/attestation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = vek::Attestation::from_cbor(vek::ByteView(data, size));
  if (!a) return 0;
  const vek::Bytes bytes = a->to_cbor();
  auto again = vek::Attestation::from_cbor(bytes);
  if (!again || !(*again == *a) || again->id() != a->id()) __builtin_trap();
  return 0;
}
