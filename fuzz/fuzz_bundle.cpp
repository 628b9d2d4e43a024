// Bundles from arbitrary bytes: decoding fails cleanly or gives changes that encode again to a
// bundle decoding to the same changes, attestations and policies.
#include <cstddef>
#include <cstdint>

#include "core/protocol/bundle.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto b = vek::protocol::decode_bundle_response(vek::ByteView(data, size));
  if (!b) return 0;
  FUZZ_CHECK(b->change_hashes.size() == b->changes.size());
  FUZZ_CHECK(b->stored_changes.empty());
  auto again = vek::protocol::decode_bundle_response(vek::protocol::encode_bundle(*b));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->changes == b->changes);
  FUZZ_CHECK(again->attests == b->attests);
  FUZZ_CHECK(again->policies == b->policies);
  return 0;
}
