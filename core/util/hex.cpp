#include "core/util/hex.hpp"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vek::hex {
namespace {
constexpr char kDigits[] = "0123456789abcdef";

// A lowercase hex digit's value, 16 for anything else.
constexpr std::array<std::uint8_t, 256> kLowerValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(16);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return t;
}();
}  // namespace

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex(std::string_view text) {
  for (char c : text)
    if (!is_digit(c)) return false;
  return true;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string encode(ByteView b) {
  std::string s(b.size() * 2, '0');
  encode_into(b, s);
  return s;
}

std::string_view encode_into(ByteView b, std::span<char> out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: each nibble becomes '0' + n, past '9' moved on to 'a', and the
  // high and low digits interleaved (a manifest spells two hashes for every file of the tree).
  const __m128i low4 = _mm_set1_epi8(0x0f);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i past_nine = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i n) {
    return _mm_add_epi8(_mm_add_epi8(n, zero), _mm_and_si128(_mm_cmpgt_epi8(n, nine), past_nine));
  };
  for (; b.size() - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + i));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), low4));
    const __m128i low = digits(_mm_and_si128(v, low4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; i < b.size(); ++i) {
    out[2 * i] = kDigits[b[i] >> 4];
    out[2 * i + 1] = kDigits[b[i] & 15];
  }
  return {out.data(), b.size() * 2};
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  Bytes out(text.size() / 2);
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

bool decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  // What this system writes is lowercase: that path goes sixteen bytes at a time (a listing of
  // loose objects decodes every file name, thousands of them after each commit). Anything else
  // is decoded again here, digit by digit, upper case allowed.
  if (decode_lower_into(text, out)) return true;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit_value(text[2 * i]), lo = digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool decode_lower_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  std::uint8_t bad = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Thirty-two digits at a time while every one of them is a lowercase digit; a block holding
  // anything else is left to the loop below, which then answers exactly as it always does.
  const __m128i below_zero = _mm_set1_epi8('0' - 1);
  const __m128i past_nine = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1);
  const __m128i past_f = _mm_set1_epi8('f' + 1);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letter_gap = _mm_set1_epi8('a' - '0' - 10);
  const __m128i high_nibble = _mm_set1_epi16(0x00f0);
  // Sixteen digits' values, or none unless every one is a lowercase digit.
  auto values = [&](const char* at, __m128i& v) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_zero), _mm_cmpgt_epi8(past_nine, c));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(c, below_a), _mm_cmpgt_epi8(past_f, c));
    v = _mm_sub_epi8(_mm_sub_epi8(c, zero), _mm_and_si128(letter, letter_gap));
    return _mm_movemask_epi8(_mm_or_si128(digit, letter)) == 0xffff;
  };
  // Each pair of values, high then low, as one byte in the low half of its 16-bit lane.
  auto pairs = [&](__m128i v) {
    return _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 4), high_nibble), _mm_srli_epi16(v, 8));
  };
  for (; out.size() - i >= 16; i += 16) {
    __m128i first, second;
    if (!values(text.data() + 2 * i, first) || !values(text.data() + 2 * i + 16, second)) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + i), _mm_packus_epi16(pairs(first), pairs(second)));
  }
#endif
  for (; i < out.size(); ++i) {
    const std::uint8_t hi = kLowerValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t lo = kLowerValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= (hi | lo) & 16;
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15));
  }
  return bad == 0;
}

}  // namespace vek::hex
