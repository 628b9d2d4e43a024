/*
 * Turns eight random bytes, copied in native byte order, into one 64-bit seed.
 */
#include "core/graph/seeded_hash.hpp"

#include <array>

#include "core/util/random.hpp"

namespace vek {

std::uint64_t detail::draw_process_seed() {
  std::array<std::uint8_t, 8> b{};
  random::fill(b);
  std::uint64_t s;
  std::memcpy(&s, b.data(), 8);
  return s;
}

}  // namespace vek
