#include "core/identity/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vek::ed25519 {

namespace {

void init() {
  if (sodium_init() < 0) __builtin_trap();  // libsodium cannot run here: nothing is safe to do
}

// Holds libsodium's 64-byte secret key (seed and public key) and wipes it.
struct ExpandedKey {
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  PublicKey pk;
  explicit ExpandedKey(const Seed& seed) {
    init();
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  }
  ~ExpandedKey() { sodium_memzero(sk, sizeof sk); }
};

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, enough to decide whether a public
// key decodes as a curve point. Public data only, so nothing here needs constant time.
struct Fe {
  std::uint64_t v[5];
};
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

Fe fe(std::uint64_t small) { return Fe{{small, 0, 0, 0, 0}}; }

Fe fe_from_bytes(const std::uint8_t le[32]) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int k = 7; k >= 0; --k) w[i] = (w[i] << 8) | le[8 * i + k];
  }
  // Bit 255 is not part of the number.
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51, ((w[1] >> 38) | (w[2] << 26)) & kMask51,
             ((w[2] >> 25) | (w[3] << 39)) & kMask51, (w[3] >> 12) & kMask51}};
}

// Limbs back under 2^51 (plus at most a small excess in the first).
Fe fe_carry(Fe a) {
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
  return a;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

Fe fe_sub(const Fe& a, const Fe& b) {
  // a + 2p - b, limb by limb: both are carried, so no limb goes below zero.
  constexpr std::uint64_t two_p[5] = {0xfffffffffffdaULL, 0xffffffffffffeULL, 0xffffffffffffeULL, 0xffffffffffffeULL,
                                      0xffffffffffffeULL};
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + two_p[i] - b.v[i];
  return fe_carry(r);
}

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const std::uint64_t* x = a.v;
  const std::uint64_t* y = b.v;
  u128 r0 = u128(x[0]) * y[0] + u128(19) * (u128(x[1]) * y[4] + u128(x[2]) * y[3] + u128(x[3]) * y[2] + u128(x[4]) * y[1]);
  u128 r1 = u128(x[0]) * y[1] + u128(x[1]) * y[0] + u128(19) * (u128(x[2]) * y[4] + u128(x[3]) * y[3] + u128(x[4]) * y[2]);
  u128 r2 = u128(x[0]) * y[2] + u128(x[1]) * y[1] + u128(x[2]) * y[0] + u128(19) * (u128(x[3]) * y[4] + u128(x[4]) * y[3]);
  u128 r3 = u128(x[0]) * y[3] + u128(x[1]) * y[2] + u128(x[2]) * y[1] + u128(x[3]) * y[0] + u128(19) * (u128(x[4]) * y[4]);
  u128 r4 = u128(x[0]) * y[4] + u128(x[1]) * y[3] + u128(x[2]) * y[2] + u128(x[3]) * y[1] + u128(x[4]) * y[0];
  r1 += r0 >> 51;
  r2 += r1 >> 51;
  r3 += r2 >> 51;
  r4 += r3 >> 51;
  Fe r{{static_cast<std::uint64_t>(r0) & kMask51, static_cast<std::uint64_t>(r1) & kMask51,
        static_cast<std::uint64_t>(r2) & kMask51, static_cast<std::uint64_t>(r3) & kMask51,
        static_cast<std::uint64_t>(r4) & kMask51}};
  r.v[0] += 19 * static_cast<std::uint64_t>(r4 >> 51);
  return fe_carry(r);
}

// The unique representative below p, as 32 little-endian bytes.
std::array<std::uint8_t, 32> fe_bytes(Fe a) {
  a = fe_carry(a);
  // Subtract p once when a >= p: q is 1 exactly then.
  std::uint64_t q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask51;
  }
  a.v[4] &= kMask51;
  std::array<std::uint8_t, 32> out{};
  unsigned __int128 acc = 0;
  int bits = 0;
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= static_cast<unsigned __int128>(a.v[i]) << bits;
    bits += 51;
    while (bits >= 8 && at < 32) {
      out[at++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (at < 32) out[at] = static_cast<std::uint8_t>(acc);
  return out;
}

bool fe_is(const Fe& a, std::uint64_t small) { return fe_bytes(a) == fe_bytes(fe(small)); }

// a^e for an exponent given as 32 little-endian bytes.
Fe fe_pow(const Fe& a, const std::array<std::uint8_t, 32>& e) {
  Fe r = fe(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// p - 2 (for inverses, by Fermat) and (p - 1) / 2 (Euler's criterion).
constexpr std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e{};
  for (auto& b : e) b = 0xff;
  e[0] = low;
  e[31] = high;
  return e;
}
constexpr std::array<std::uint8_t, 32> kPMinus2 = exponent(0xeb, 0x7f);
constexpr std::array<std::uint8_t, 32> kHalfPMinus1 = exponent(0xf6, 0x3f);

Fe fe_invert(const Fe& a) { return fe_pow(a, kPMinus2); }

}  // namespace

PublicKey public_key(const Seed& seed) { return ExpandedKey(seed).pk; }

Signature sign(const Seed& seed, ByteView message) {
  ExpandedKey key(seed);
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.sk);
  return sig;
}

bool decodes_as_point(const PublicKey& pk) {
  std::uint8_t le[32];
  std::copy(pk.begin(), pk.end(), le);
  const bool x_sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  const Fe y = fe_from_bytes(le);
  // y must be below p: its one representative is the encoding itself.
  if (fe_bytes(y) != std::to_array(le)) return false;

  // d = -121665 / 121666 mod p
  const Fe d = fe_sub(fe(0), fe_mul(fe(121665), fe_invert(fe(121666))));
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  const Fe y2 = fe_mul(y, y);
  const Fe u = fe_sub(y2, fe(1));
  const Fe v = fe_add(fe_mul(d, y2), fe(1));
  if (fe_is(v, 0)) return false;
  const Fe x2 = fe_mul(u, fe_invert(v));
  if (fe_is(x2, 0)) return !x_sign;  // x = 0 has no negative form
  // A square exactly when x2^((p-1)/2) = 1 (Euler's criterion).
  return fe_is(fe_pow(x2, kHalfPMinus1), 1);
}

bool verify(const PublicKey& pk, ByteView message, const Signature& sig) {
  init();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

}  // namespace vek::ed25519
