// Checkpoint objects: what decodes encodes to a body that decodes to the same record.
#include "core/objects/checkpoint.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cp = vek::Checkpoint::decode(vek::ByteView(data, size));
  if (!cp) return 0;
  vek::Bytes body = cp->encode();
  auto again = vek::Checkpoint::decode(body);
  FUZZ_CHECK(again && *again == *cp && again->encode() == body);
  return 0;
}
