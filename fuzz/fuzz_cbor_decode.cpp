// Canonical CBOR: whatever decodes encodes back to exactly the input.
#include "core/cbor/cbor.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView input(data, size);
  auto v = vek::cbor::decode(input);
  if (!v) return 0;
  vek::Bytes again = vek::cbor::encode(*v);
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  return 0;
}
