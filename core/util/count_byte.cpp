#include "core/util/count_byte.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vek::util {

std::size_t count_byte(std::string_view text, char c) {
  const char* p = text.data();
  const std::size_t size = text.size();
  std::size_t n = 0, i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each lane of `lanes` counts its matches down from zero, and the
  // lanes are summed before any of them can have counted 256.
  const __m128i needle = _mm_set1_epi8(c);
  constexpr std::size_t kBlock = 255 * 16;
  while (size - i >= 16) {
    const std::size_t stop = i + std::min(kBlock, (size - i) / 16 * 16);
    __m128i lanes = _mm_setzero_si128();
    for (; i < stop; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, needle));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#else
  // Eight at a time in a word: the bytes that were `c` become zero, and each zero byte is
  // marked exactly (no carry from a neighbour) and the marks summed in the top byte.
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  const std::uint64_t pattern = 0x0101010101010101ull * static_cast<unsigned char>(c);
  for (; i + 8 <= size; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    v ^= pattern;
    const std::uint64_t zero = ~(((v & kLow7) + kLow7) | v | kLow7) >> 7;
    n += static_cast<std::size_t>((zero * 0x0101010101010101ull) >> 56);
  }
#endif
  for (; i < size; ++i) n += p[i] == c ? 1 : 0;
  return n;
}

}  // namespace vek::util
