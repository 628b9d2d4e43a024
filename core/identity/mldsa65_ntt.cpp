#include <cstdint>

#include "core/identity/mldsa65_poly.hpp"

namespace vek::mldsa65 {

namespace {

constexpr std::int64_t kZeta = 1753;  // a primitive 512th root of unity mod q
constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;

constexpr std::int64_t mulmod(std::int64_t a, std::int64_t b) { return a * b % kQ; }
constexpr std::int64_t powmod(std::int64_t a, std::int64_t e) {
  std::int64_t r = 1;
  for (; e > 0; e >>= 1, a = mulmod(a, a))
    if (e & 1) r = mulmod(r, a);
  return r;
}
constexpr int bitrev8(int m) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
  return r;
}

static_assert(static_cast<std::uint32_t>(58728449u * static_cast<std::uint32_t>(kQ)) == 1u);
static_assert(powmod(kZeta, 256) == kQ - 1);

// zeta^bitrev8(m) * 2^32 mod q, centred, so that a Montgomery product by it is a plain product.
struct Zetas {
  std::int32_t v[256];
};
constexpr Zetas make_zetas() {
  Zetas z{};
  for (int m = 0; m < 256; ++m) {
    std::int64_t x = mulmod(powmod(kZeta, bitrev8(m)), kR);
    if (x > kQ / 2) x -= kQ;
    z.v[m] = static_cast<std::int32_t>(x);
  }
  return z;
}
constexpr Zetas kZetas = make_zetas();

// 256^-1 * 2^64 mod q: the last Montgomery product of the inverse leaves 256^-1 * 2^32.
constexpr std::int32_t kInvScale =
    static_cast<std::int32_t>(mulmod(mulmod(powmod(256, kQ - 2), kR), kR));

}  // namespace

void ntt(Poly& p) {
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = kZetas.v[++m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = mont_reduce(z * p.c[j + len]);
        p.c[j + len] = p.c[j] - t;
        p.c[j] = p.c[j] + t;
      }
    }
  }
}

void invntt_tomont(Poly& p) {
  // Sums double at each layer; one reduction half-way keeps them below 2^31. Inputs may be up to
  // 6q in magnitude (a sum of pointwise products), so 4 layers stay below 96q.
  int m = 256;
  for (int len = 1; len < kN; len <<= 1) {
    if (len == 16)
      for (auto& x : p.c) x = reduce32(x);
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int64_t z = -kZetas.v[--m];
      for (int j = start; j < start + len; ++j) {
        const std::int32_t t = p.c[j];
        p.c[j] = t + p.c[j + len];
        p.c[j + len] = mont_reduce(z * (t - p.c[j + len]));
      }
    }
  }
  for (auto& x : p.c) x = mont_reduce(static_cast<std::int64_t>(kInvScale) * x);
}

void pointwise_mont(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] = mont_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void pointwise_acc(Poly& r, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) r.c[i] += mont_reduce(static_cast<std::int64_t>(a.c[i]) * b.c[i]);
}

void poly_reduce(Poly& p) {
  for (auto& x : p.c) x = reduce32(x);
}

void poly_freeze(Poly& p) {
  for (auto& x : p.c) x = freeze(x);
}

std::int32_t poly_norm(const Poly& p) {
  std::int32_t m = 0;
  for (auto x : p.c) {
    const std::int32_t a = abs32(x);
    m ^= (m ^ a) & ((m - a) >> 31);  // m = max(m, a)
  }
  return m;
}

}  // namespace vek::mldsa65
