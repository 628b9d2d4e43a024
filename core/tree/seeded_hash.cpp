/*
 * Draws the seed from the random source on the first call, even when threads race, and returns
 * that same value afterwards.
 */
#include "core/tree/seeded_hash.hpp"

#include <array>

#include "core/util/random.hpp"

namespace vek::tree {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::array<std::uint8_t, 8> b{};
    random::fill(b);
    std::uint64_t s;
    std::memcpy(&s, b.data(), 8);
    return s;
  }();
  return seed;
}

}  // namespace vek::tree
