#pragma once
// Polynomial arithmetic of ML-DSA over Z_q[X]/(X^256 + 1), with Montgomery multiplication.
// Every routine here runs in time independent of the coefficient values.
#include <array>
#include <cstdint>

namespace vek::mldsa65 {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kN = 256;
inline constexpr int kD = 13;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int kEta = 4;
inline constexpr int kTau = 49;
inline constexpr std::int32_t kBeta = kTau * kEta;
inline constexpr std::int32_t kGamma1 = 1 << 19;
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kOmega = 55;
inline constexpr std::size_t kCTildeBytes = 48;

struct Poly {
  std::array<std::int32_t, kN> c{};
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;  // rows of the matrix A, in the NTT domain

// a * 2^-32 mod q, in (-q, q), for |a| < q * 2^31.
inline std::int32_t mont_reduce(std::int64_t a) {
  constexpr std::int32_t kQInv = 58728449;  // q^-1 mod 2^32
  const std::int32_t t = static_cast<std::int32_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) * kQInv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q of magnitude at most 6283009, for a < 2^31 - 2^22.
inline std::int32_t reduce32(std::int32_t a) {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value: (-q, q) -> [0, q).
inline std::int32_t caddq(std::int32_t a) { return a + ((a >> 31) & kQ); }

inline std::int32_t freeze(std::int32_t a) { return caddq(reduce32(a)); }

// |a| without a branch.
inline std::int32_t abs32(std::int32_t a) {
  const std::int32_t m = a >> 31;
  return (a ^ m) - m;
}

// Forward NTT in place; inputs of magnitude below q, outputs below 9q.
void ntt(Poly& p);
// Inverse NTT in place, times 2^32 (undoing the 2^-32 a pointwise product leaves behind);
// inputs below 6q in magnitude.
void invntt_tomont(Poly& p);
// r = a * b * 2^-32, coefficient-wise in the NTT domain.
void pointwise_mont(Poly& r, const Poly& a, const Poly& b);
// r += a * b * 2^-32.
void pointwise_acc(Poly& r, const Poly& a, const Poly& b);

void poly_reduce(Poly& p);
void poly_freeze(Poly& p);

// Largest |coefficient| of a poly held in centred form, branch-free.
std::int32_t poly_norm(const Poly& p);

// FIPS 204 Decompose for gamma2 = (q-1)/32 on r in [0, q): r = r1 * 2 gamma2 + r0.
struct Decomposed {
  std::int32_t r1;
  std::int32_t r0;
};
inline Decomposed decompose(std::int32_t r) {
  constexpr std::int32_t kAlpha = 2 * kGamma2;
  std::int32_t r1 = static_cast<std::int32_t>((static_cast<std::uint32_t>(r) + kGamma2 - 1) / kAlpha);
  std::int32_t r0 = r - r1 * kAlpha;
  // r1 = 16 means r - r0 = q - 1: that case maps to r1 = 0 and r0 - 1.
  const std::int32_t wrap = (15 - r1) >> 31;
  r0 -= wrap & 1;
  r1 &= ~wrap;
  return {r1, r0};
}

}  // namespace vek::mldsa65
