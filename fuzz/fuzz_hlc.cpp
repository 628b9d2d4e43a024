// Clock stamps and mode bits read from any CBOR item.
#include "core/cbor/cbor.hpp"
#include "core/objects/types.hpp"
#include "fuzz/fuzz_check.hpp"

// Decodes the input as one CBOR item and tries it both as a stamp, which must survive a round
// trip, and as mode bits.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = vek::cbor::decode(vek::ByteView(data, size));
  if (!v) return 0;
  if (auto hlc = vek::Hlc::from_value(*v)) {
    auto again = vek::Hlc::from_value(hlc->to_value());
    FUZZ_CHECK(again && *again == *hlc);
  }
  if (v->is_uint()) {
    auto mode = vek::Mode::from_bits(v->as_uint());
    // Checked both ways: 3 must give a mode and 4 must not, so neither a wider nor a narrower
    // range passes.
    FUZZ_CHECK(mode.has_value() == (v->as_uint() < 4));
    if (mode) FUZZ_CHECK(mode->bits() == v->as_uint());
  }
  return 0;
}
