// The pack index decoder over arbitrary bytes, with a pack size taken from the input; and the
// index searched in place over the same bytes, which must accept, list and find the same.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/store/pack_format.hpp"
#include "core/store/pack_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t pack_size = 0;
  if (size >= 8) {
    std::memcpy(&pack_size, data, 8);
    data += 8;
    size -= 8;
  }
  auto r = vek::store::decode_pack_index(vek::ByteView(data, size), pack_size);
  auto in_place = vek::store::PackIndex::from_bytes(vek::Bytes(data, data + size), pack_size);
  if (bool(r) != bool(in_place)) __builtin_trap();
  if (!r) {
    if (r.error() != in_place.error()) __builtin_trap();
    return 0;
  }
  // Whatever loads must be what the encoder writes back.
  vek::Bytes again = vek::store::encode_pack_index(*r);
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
  if (in_place->size() != r->size()) __builtin_trap();
  for (std::size_t i = 0; i < r->size(); ++i) {
    const auto& e = (*r)[i];
    if (e.offset + e.stored_len > pack_size || e.kind > 9) __builtin_trap();
    if ((*in_place)[i] != e) __builtin_trap();
    auto found = in_place->find(e.hash);
    if (!found || *found != e) __builtin_trap();
  }
  // A hash the index does not hold is not found.
  vek::Hash absent;
  absent.bytes.fill(0xff);
  bool listed = false;
  for (const auto& e : *r) listed = listed || e.hash == absent;
  if (!listed && in_place->find(absent)) __builtin_trap();
  return 0;
}
