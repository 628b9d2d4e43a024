// The pack index decoder over arbitrary bytes, with a pack size taken from the input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/store/pack_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t pack_size = 0;
  if (size >= 8) {
    std::memcpy(&pack_size, data, 8);
    data += 8;
    size -= 8;
  }
  auto r = vek::store::decode_pack_index(vek::ByteView(data, size), pack_size);
  if (r) {
    // Whatever loads must be what the encoder writes back.
    vek::Bytes again = vek::store::encode_pack_index(*r);
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
    for (const auto& e : *r)
      if (e.offset + e.stored_len > pack_size || e.kind > 9) __builtin_trap();
  }
  return 0;
}
