// ML-DSA-65 verification of arbitrary signature bytes under a fixed key: every malformed
// signature fails cleanly.
#include <cstddef>
#include <cstdint>

#include "core/identity/mldsa65.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vek::mldsa65::PublicKey pk = vek::mldsa65::public_key(vek::mldsa65::Seed{1, 2, 3});
  // Short inputs are stretched so that most runs reach the hint and z decoding.
  vek::Bytes sig(vek::mldsa65::kSignatureBytes, 0);
  for (std::size_t i = 0; i < sig.size() && size > 0; ++i) sig[i] = data[i % size];
  if (size >= vek::mldsa65::kSignatureBytes) sig.assign(data, data + vek::mldsa65::kSignatureBytes);
  const vek::Bytes msg = {'m'};
  if (vek::mldsa65::verify(pk, msg, sig)) __builtin_trap();
  return 0;
}
