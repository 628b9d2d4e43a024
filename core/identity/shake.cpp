#include "core/identity/shake.hpp"

#include <sodium.h>

#include <bit>
#include <cstring>

namespace vek::shake {

static_assert(std::endian::native == std::endian::little, "Keccak lanes are loaded as little-endian words");

namespace {

// Keccak-f[1600] in plain C++: SHAKE is all this program needs of a cryptographic library
// beyond libsodium, and linking one in made every command pay for its start-up.
constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

inline std::uint64_t rotl(std::uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

void keccak_f(std::uint64_t st[25]) {
  std::uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      std::uint64_t t = bc[(i + 4) % 5] ^ rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kLanes[i];
      std::uint64_t next = st[j];
      st[j] = rotl(t, kRotations[i]);
      t = next;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= kRoundConstants[round];
  }
}

// The state's bytes in lane order, each lane little-endian.
void xor_byte(std::uint64_t st[25], std::size_t at, std::uint8_t b) {
  st[at / 8] ^= std::uint64_t{b} << (8 * (at % 8));
}
std::uint8_t get_byte(const std::uint64_t st[25], std::size_t at) {
  return static_cast<std::uint8_t>(st[at / 8] >> (8 * (at % 8)));
}

}  // namespace

void xof(Variant v, std::initializer_list<ByteView> parts, std::span<std::uint8_t> out) {
  const std::size_t rate = v == Variant::Shake128 ? 168 : 136;
  std::uint64_t st[25] = {};
  std::size_t at = 0;
  for (ByteView p : parts) {
    std::size_t i = 0;
    while (i < p.size()) {
      if (at % 8 == 0 && p.size() - i >= 8) {
        // A whole lane at once (this machine is little-endian, as the lanes are).
        std::uint64_t lane;
        std::memcpy(&lane, p.data() + i, 8);
        st[at / 8] ^= lane;
        at += 8;
        i += 8;
      } else {
        xor_byte(st, at++, p[i++]);
      }
      if (at == rate) {
        keccak_f(st);
        at = 0;
      }
    }
  }
  // SHAKE's domain bits and the final bit of the padding.
  xor_byte(st, at, 0x1f);
  xor_byte(st, rate - 1, 0x80);
  keccak_f(st);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (pos == rate) {
      keccak_f(st);
      pos = 0;
    }
    out[i] = get_byte(st, pos++);
  }
  // The input may be a secret seed.
  sodium_memzero(st, sizeof st);
}

Stream::Stream(Variant v, std::initializer_list<ByteView> parts, std::size_t initial)
    : variant_(v), buf_(initial) {
  for (ByteView p : parts) append(input_, p);
  xof(variant_, {input_}, buf_);
}

Stream::~Stream() {
  // The input may be a secret seed and the output is derived from it.
  sodium_memzero(input_.data(), input_.size());
  sodium_memzero(buf_.data(), buf_.size());
}

void Stream::refill() {
  // The output is drawn again as a longer prefix of the same stream.
  sodium_memzero(buf_.data(), buf_.size());
  buf_.assign(buf_.size() * 2, 0);
  xof(variant_, {input_}, buf_);
}

}  // namespace vek::shake
