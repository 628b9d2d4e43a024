// Operation records from untrusted bytes (a peer's objects, a damaged store): both decoders
// must return a value or an error, never crash, and what decodes must re-encode canonically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/cbor/cbor.hpp"
#include "core/repo/op.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vek::ByteView in(data, size);
  if (auto op = vek::Op::decode(in)) {
    vek::Bytes again = op->encode();
    auto back = vek::Op::decode(again);
    if (!back || !(*back == *op) || back->encode() != again) std::abort();
  }
  (void)vek::Op::decode_v1(in);
  if (auto v = vek::cbor::decode(in)) {
    (void)vek::View::decode(*v);
    (void)vek::View::decode_v1(*v);
    (void)vek::View::decode_workspaces(*v);
  }
  return 0;
}
