#pragma once
// The secure random source (ids, keys, temporary names).
#include <cstdint>
#include <span>
#include <string>

namespace vek::random {
void fill(std::span<std::uint8_t> out);
// n random bytes as 2n lowercase hex digits.
std::string hex(std::size_t n);
}  // namespace vek::random
