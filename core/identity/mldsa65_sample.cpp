/*
 * Expands short seeds into the polynomials of ML-DSA by reading SHAKE output as small integers.
 * The matrix, the secret vectors and the challenge use rejection sampling on an open-ended stream,
 * so the bytes they consume vary with the data, while the masks take a fixed 640 bytes a
 * polynomial. Each polynomial of a matrix or vector gets its own two-byte index after the seed,
 * which makes it independent of the order in which the others are drawn.
 */
#include "core/identity/mldsa65_sample.hpp"

#include <sodium.h>

#include "core/identity/shake.hpp"

namespace vek::mldsa65 {

namespace {

// RejNTTPoly: coefficients below q from three bytes each, top bit of the third dropped.
void rej_ntt_poly(Poly& p, ByteView rho, std::uint8_t s, std::uint8_t r) {
  const std::uint8_t idx[2] = {s, r};
  // Five SHAKE128 blocks give 280 candidates; 256 are nearly always among them.
  shake::Stream st(shake::Variant::Shake128, {rho, ByteView(idx, 2)}, 5 * 168);
  int j = 0;
  while (j < kN) {
    const std::uint32_t b0 = st.next(), b1 = st.next(), b2 = st.next() & 0x7f;
    // Little-endian, 23 bits: bytes 01 02 83 give b2 = 3 and z = 0x030201 = 197121. Values from q
    // up are dropped rather than reduced, which would favour small residues.
    const std::uint32_t z = (b2 << 16) | (b1 << 8) | b0;
    if (z < static_cast<std::uint32_t>(kQ)) p.c[j++] = static_cast<std::int32_t>(z);
  }
}

// RejBoundedPoly for eta = 4: each half byte below 9 gives 4 minus it.
void rej_bounded_poly(Poly& p, ByteView rho, std::uint16_t r) {
  const std::uint8_t idx[2] = {static_cast<std::uint8_t>(r & 0xff), static_cast<std::uint8_t>(r >> 8)};
  shake::Stream st(shake::Variant::Shake256, {rho, ByteView(idx, 2)}, 2 * 136);
  int j = 0;
  while (j < kN) {
    const std::uint8_t z = st.next();
    const std::int32_t lo = z & 0x0f, hi = z >> 4;
    if (lo < 9) p.c[j++] = 4 - lo;
    // The low half may have filled the last slot, so the bound is tested again. Byte 0x93 gives 1
    // from its low half 3, and its high half 9 is rejected.
    if (hi < 9 && j < kN) p.c[j++] = 4 - hi;
  }
}

}  // namespace

void expand_a(Matrix& a, ByteView rho) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s)
      rej_ntt_poly(a[r][s], rho, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(r));
}

void expand_s(VecL& s1, VecK& s2, ByteView rho_prime) {
  for (int r = 0; r < kL; ++r) rej_bounded_poly(s1[r], rho_prime, static_cast<std::uint16_t>(r));
  // Indices go on after those of s1, so no polynomial of s2 repeats one of s1.
  for (int r = 0; r < kK; ++r) rej_bounded_poly(s2[r], rho_prime, static_cast<std::uint16_t>(r + kL));
}

void expand_mask(VecL& y, ByteView rho_pp, std::uint16_t kappa) {
  // 20 bits a coefficient: 640 bytes a polynomial.
  std::uint8_t buf[32 * 20];
  for (int r = 0; r < kL; ++r) {
    // One call uses up kL counter values, so the next call with the same seed must start at least
    // kL higher or masks repeat.
    const std::uint16_t n = static_cast<std::uint16_t>(kappa + r);
    const std::uint8_t idx[2] = {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8)};
    shake::shake256({rho_pp, ByteView(idx, 2)}, buf);
    for (int i = 0; i < kN / 2; ++i) {
      const std::uint8_t* b = buf + 5 * i;
      const std::uint32_t v0 = b[0] | (std::uint32_t{b[1]} << 8) | ((std::uint32_t{b[2]} & 0x0f) << 16);
      const std::uint32_t v1 = (b[2] >> 4) | (std::uint32_t{b[3]} << 4) | (std::uint32_t{b[4]} << 12);
      // With gamma1 = 2^19, v0 = 0 gives gamma1 and the largest, 2^20 - 1, gives 1 - gamma1.
      y[r].c[2 * i] = kGamma1 - static_cast<std::int32_t>(v0);
      y[r].c[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(v1);
    }
  }
  sodium_memzero(buf, sizeof buf);
}

void sample_in_ball(Poly& c, ByteView c_tilde) {
  c = Poly{};
  shake::Stream st(shake::Variant::Shake256, {c_tilde}, 136);
  std::uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= std::uint64_t{st.next()} << (8 * i);
  for (int i = kN - kTau; i < kN; ++i) {
    int j;
    do {
      j = st.next();
    } while (j > i);
    // The old value at j moves to i, which is still zero, before j takes the sign. Each round thus
    // adds exactly one nonzero coefficient, also when j equals i.
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<std::int32_t>(signs & 1);
    signs >>= 1;
  }
}

}  // namespace vek::mldsa65
