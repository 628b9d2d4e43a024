// Skipping an item passes over exactly the bytes that decoding it reads.
#include "core/cbor/cbor.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView input(data, size);
  vek::cbor::Reader skipping(input);
  auto skipped = vek::cbor::skip_value(skipping);
  FUZZ_CHECK(skipping.pos <= size);
  vek::cbor::Reader decoding(input);
  auto decoded = vek::cbor::decode_value(decoding);
  if (decoded) {
    // Decoding checks more (text, key order, depth), so what decodes also skips.
    FUZZ_CHECK(skipped);
    FUZZ_CHECK(skipping.pos == decoding.pos);
  }
  return 0;
}
