// Policies from arbitrary bytes: decoding and the evaluation questions never crash, and whatever
// decodes encodes to bytes that decode to the same policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/attest/glob.hpp"
#include "core/attest/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  // The raw bytes as a pattern and name: matching must stay linear on any input.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size / 2;
  (void)vek::rewrite::glob_match(text.substr(0, cut), text.substr(cut));

  auto p = vek::Policy::from_cbor(in);
  if (!p) return 0;
  auto again = vek::Policy::from_cbor(p->to_cbor());
  if (!again || !(*again == *p)) __builtin_trap();
  const vek::KeyId k = p->roots.empty() ? vek::KeyId{} : p->roots.front();
  (void)p->authorizes(k, "main");
  (void)p->names_key(k);
  (void)p->key_precedes(k, vek::KeyId{});
  return 0;
}
