#pragma once
// Ed25519 (RFC 8032) from a 32-byte seed, with strict cofactorless verification.
#include <array>
#include <cstdint>

#include "core/util/bytes.hpp"

namespace vek::ed25519 {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

PublicKey public_key(const Seed& seed);
Signature sign(const Seed& seed, ByteView message);

// True when the 32 bytes decode as a point of the curve (RFC 8032 5.1.3): y below p, and
// x recoverable with the sign bit given. Small-order points decode; they fail `verify`.
[[nodiscard]] bool decodes_as_point(const PublicKey& pk);

// Canonical S, no small-order R or A, and R == [S]B - [k]A exactly.
[[nodiscard]] bool verify(const PublicKey& pk, ByteView message, const Signature& sig);

}  // namespace vek::ed25519
