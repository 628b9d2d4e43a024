#include "core/util/random.hpp"

#include <sodium.h>

#include <vector>

#include "core/util/hex.hpp"

namespace vek::random {

void fill(std::span<std::uint8_t> out) {
  if (sodium_init() < 0) __builtin_trap();  // no usable random source: nothing safe to do
  randombytes_buf(out.data(), out.size());
}

std::string hex(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  fill(b);
  return hex::encode(b);
}

}  // namespace vek::random
