// Identity and secret-key records from arbitrary bytes: decoding never crashes, and whatever
// decodes encodes to bytes that decode to the same record.
#include <cstddef>
#include <cstdint>

#include "core/identity/identity.hpp"
#include "core/identity/secret_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vek::ByteView in(data, size);
  if (auto id = vek::Identity::from_cbor(in)) {
    auto again = vek::Identity::from_cbor(id->to_cbor());
    if (!again || !(*again == *id)) __builtin_trap();
    (void)id->key_id();
  }
  if (auto sk = vek::SecretKey::from_cbor(in)) {
    const vek::SecretBytes bytes = vek::SecretKey::to_cbor(sk->secret, sk->key);
    auto again = vek::SecretKey::from_cbor(bytes.view());
    if (!again || again->key != sk->key || !(again->secret == sk->secret)) __builtin_trap();
  }
  return 0;
}
