// Blob records: what decodes encodes to a body that decodes to the same record.
#include "core/objects/blob.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blob = vek::Blob::decode(vek::ByteView(data, size));
  if (!blob) return 0;
  vek::Bytes body = blob->encode();
  auto again = vek::Blob::decode(body);
  FUZZ_CHECK(again && *again == *blob && again->encode() == body);
  return 0;
}
