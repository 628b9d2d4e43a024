// Policy proposal files from arbitrary bytes: decoding never crashes, and a decoded signed
// policy encodes to bytes that decode to the same policy and signatures.
#include <cstddef>
#include <cstdint>

#include "core/attest/signed_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  if (auto s = vek::SignedPolicy::from_cbor(in)) {
    auto again = vek::SignedPolicy::from_cbor(s->to_cbor());
    if (!again || !(*again == *s)) __builtin_trap();
  }
  return 0;
}
