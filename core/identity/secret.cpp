/*
 * Fills, splits, compares and wipes the 64 bytes behind an identity, using libsodium wipes that
 * the compiler may not drop.
 */
#include "core/identity/secret.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/util/random.hpp"

namespace vek {

Secret::Secret(ByteView bytes) {
  if (bytes.size() != kSize) __builtin_trap();  // callers check the length first
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Secret::~Secret() { sodium_memzero(bytes_.data(), bytes_.size()); }

Secret Secret::generate() {
  Secret s;
  random::fill(s.bytes_);
  return s;
}

// The seed is a plain copy that the destructor here does not reach, so the caller has to wipe it.
std::array<std::uint8_t, 32> Secret::ed25519_seed() const {
  std::array<std::uint8_t, 32> out;
  std::copy_n(bytes_.begin(), 32, out.begin());
  return out;
}

std::array<std::uint8_t, 32> Secret::mldsa65_seed() const {
  std::array<std::uint8_t, 32> out;
  std::copy_n(bytes_.begin() + 32, 32, out.begin());
  return out;
}

// Takes the same time wherever the bytes differ, unlike an ordinary array comparison.
bool Secret::operator==(const Secret& o) const { return sodium_memcmp(bytes_.data(), o.bytes_.data(), kSize) == 0; }

void wipe(std::span<std::uint8_t> buf) { sodium_memzero(buf.data(), buf.size()); }

}  // namespace vek
