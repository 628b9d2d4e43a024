#pragma once
// The 64-byte secret of an identity: the Ed25519 seed, then the ML-DSA-65 seed. It wipes itself
// and has no text form, so it cannot end up in a message by accident.
#include <array>
#include <cstdint>

#include "core/util/bytes.hpp"

namespace vek {

class Secret {
 public:
  static constexpr std::size_t kSize = 64;

  Secret() = default;
  explicit Secret(ByteView bytes);  // exactly 64 bytes
  Secret(const Secret& o) = default;
  Secret& operator=(const Secret& o) = default;
  ~Secret();

  // Fresh from the secure random source.
  static Secret generate();

  std::array<std::uint8_t, 32> ed25519_seed() const;
  std::array<std::uint8_t, 32> mldsa65_seed() const;
  ByteView view() const { return bytes_; }
  std::array<std::uint8_t, kSize>& mutable_bytes() { return bytes_; }

  bool operator==(const Secret& o) const;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Wipes a buffer that held secret material.
void wipe(std::span<std::uint8_t> buf);

}  // namespace vek
