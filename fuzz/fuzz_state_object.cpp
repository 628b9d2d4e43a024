// State objects: decoded heads are strictly increasing and encode back to a body that
// decodes to them.
#include <algorithm>

#include "core/objects/state_object.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = vek::StateObject::decode(vek::ByteView(data, size));
  if (!state) return 0;
  FUZZ_CHECK(std::adjacent_find(state->heads.begin(), state->heads.end(), std::greater_equal<vek::Hash>()) ==
             state->heads.end());
  vek::Bytes body = vek::StateObject::encode(state->heads);
  auto again = vek::StateObject::decode(body);
  FUZZ_CHECK(again && *again == *state);
  return 0;
}
