#pragma once
// Little-endian numbers read from bytes (and written), as every file format of ours stores them.
// The caller has checked that the bytes are there.
#include <cstdint>

namespace vek {

inline std::uint32_t load_u32le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

inline std::uint64_t load_u64le(const std::uint8_t* p) {
  return std::uint64_t{load_u32le(p)} | std::uint64_t{load_u32le(p + 4)} << 32;
}

inline void store_u64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace vek
