// The loose-object reader over arbitrary file contents: either a verified object or a
// `corrupt object` error, never anything else.
#include <cstddef>
#include <cstdint>

#include "core/store/pack_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView file(data, size);
  // Under the id of its own bytes a well-formed file reads back; under any other it cannot.
  vek::Hash self = vek::hash::blake3(file);
  auto r = vek::store::parse_loose(file, self);
  if (r) {
    if (vek::hash::object_id(r->kind, r->body) != self) __builtin_trap();
  } else if (r.error().kind != vek::StoreError::Kind::Corrupt || r.error().hash != self) {
    __builtin_trap();
  }
  auto other = vek::store::parse_loose(file, vek::Hash{});
  if (other && !(self == vek::Hash{})) __builtin_trap();
  return 0;
}
