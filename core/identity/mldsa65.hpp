#pragma once
// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed, deterministic signing and
// verification, both with an empty context string.
#include <array>
#include <cstdint>
#include <memory>

#include "core/util/bytes.hpp"

namespace vek::mldsa65 {

inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kPublicKeyBytes = 1952;
inline constexpr std::size_t kSignatureBytes = 3309;

using Seed = std::array<std::uint8_t, kSeedBytes>;
using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;
using Signature = std::array<std::uint8_t, kSignatureBytes>;
using Randomness = std::array<std::uint8_t, 32>;

// ML-DSA.KeyGen_internal with ξ = seed, keeping only the encoded public key.
PublicKey public_key(const Seed& seed);

// ML-DSA.Sign with an empty context. `rnd` all zero (the default) is the deterministic variant.
// The key pair is derived from the seed afresh and wiped afterwards.
Signature sign(const Seed& seed, ByteView message, const Randomness& rnd = {});

// ML-DSA.Verify with an empty context. Any malformed public key or signature simply fails.
[[nodiscard]] bool verify(ByteView public_key, ByteView message, ByteView signature);

// What verification derives from a public key alone (the matrix A, the key's hash and t1 in
// the NTT domain), derived once for a key that checks many signatures.
struct PreparedKey;
// None for a key of the wrong length.
std::shared_ptr<const PreparedKey> prepare(ByteView public_key);
[[nodiscard]] bool verify(const PreparedKey& key, ByteView message, ByteView signature);

}  // namespace vek::mldsa65
