// Receipts and signed receipts from arbitrary bytes: decoding and verification never crash,
// and a decoded signed receipt encodes to bytes that decode to the same parts.
#include <cstddef>
#include <cstdint>

#include "core/attest/receipt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  if (auto r = vek::Receipt::from_cbor(in)) {
    auto again = vek::Receipt::from_cbor(r->to_cbor());
    if (!again || !(*again == *r)) __builtin_trap();
  }
  if (auto s = vek::SignedReceipt::from_cbor(in)) {
    auto again = vek::SignedReceipt::from_cbor(s->to_cbor());
    if (!again || !(again->receipt == s->receipt) || !(again->attestation == s->attestation) ||
        again->signatures != s->signatures || !(again->runner == s->runner))
      __builtin_trap();
    (void)s->verify();
  }
  return 0;
}
