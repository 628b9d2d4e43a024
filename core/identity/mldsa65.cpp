/*
 * Derives ML-DSA-65 key pairs from a seed, signs by rejection sampling and checks signatures.
 * `derive` expands the seed into the matrix, the secret vectors in NTT form and the packed public
 * key; `public_key` keeps only the last, while `sign` loops over fresh masks until a candidate
 * passes its bounds. Verification expands the public key into a PreparedKey, rebuilds w1 from z,
 * the challenge and the hint, and compares hashes. Signer and verifier share the packing layouts
 * and the message hash, so a change on one side must be matched on the other.
 */
#include "core/identity/mldsa65.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/identity/mldsa65_poly.hpp"
#include "core/identity/mldsa65_sample.hpp"
#include "core/identity/shake.hpp"

namespace vek::mldsa65 {

namespace {

constexpr std::size_t kW1PolyBytes = 128;  // 4 bits a coefficient
constexpr std::size_t kZPolyBytes = 640;   // 20 bits a coefficient
constexpr std::size_t kT1PolyBytes = 320;  // 10 bits a coefficient
// These tie the header's literal sizes to the layouts packed here: 32 + 6 * 320 = 1952, and 48 + 5
// * 640 + 55 + 6 = 3309.
static_assert(kPublicKeyBytes == 32 + kK * kT1PolyBytes);
static_assert(kSignatureBytes == kCTildeBytes + kL * kZPolyBytes + kOmega + kK);

// Everything of a key pair that signing needs, held only for the length of one call.
struct KeyPair {
  std::uint8_t rho[32];
  std::uint8_t key[32];
  std::uint8_t tr[64];
  VecL s1_hat;
  VecK s2_hat;
  VecK t0_hat;
  Matrix a;
  PublicKey pk;

  // Runs on every way out of `sign` and `public_key`. The members left alone, rho, tr, the matrix
  // and pk, can all be computed from the public key.
  ~KeyPair() {
    sodium_memzero(key, sizeof key);
    sodium_memzero(&s1_hat, sizeof s1_hat);
    sodium_memzero(&s2_hat, sizeof s2_hat);
    sodium_memzero(&t0_hat, sizeof t0_hat);
  }
};

template <class T>
void wipe(T& v) {
  sodium_memzero(&v, sizeof v);
}

// pkEncode: rho, then t1 at 10 bits a coefficient, little-endian bit order.
void pack_t1(std::uint8_t* out, const Poly& t1) {
  // Four 10-bit values fill five bytes, and the casts drop the bits that belong to the next byte.
  // With a = 0x201 and b = 1 the first two bytes are 0x01 and 0x06.
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(t1.c[4 * i]), b = static_cast<std::uint32_t>(t1.c[4 * i + 1]),
                        c = static_cast<std::uint32_t>(t1.c[4 * i + 2]), d = static_cast<std::uint32_t>(t1.c[4 * i + 3]);
    out[5 * i + 0] = static_cast<std::uint8_t>(a);
    out[5 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 2));
    out[5 * i + 2] = static_cast<std::uint8_t>((b >> 6) | (c << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>((c >> 4) | (d << 6));
    out[5 * i + 4] = static_cast<std::uint8_t>(d >> 2);
  }
}

void unpack_t1(Poly& t1, const std::uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* b = in + 5 * i;
    t1.c[4 * i + 0] = static_cast<std::int32_t>((b[0] | (std::uint32_t{b[1]} << 8)) & 0x3ff);
    t1.c[4 * i + 1] = static_cast<std::int32_t>(((b[1] >> 2) | (std::uint32_t{b[2]} << 6)) & 0x3ff);
    t1.c[4 * i + 2] = static_cast<std::int32_t>(((b[2] >> 4) | (std::uint32_t{b[3]} << 4)) & 0x3ff);
    t1.c[4 * i + 3] = static_cast<std::int32_t>(((b[3] >> 6) | (std::uint32_t{b[4]} << 2)) & 0x3ff);
  }
}

// z at 20 bits a coefficient, stored as gamma1 - z.
void pack_z(std::uint8_t* out, const Poly& z) {
  // Subtracting from gamma1 makes the value non-negative, so it fits 20 bits without a sign. The
  // pair z = -1, 0 becomes 0x80001, 0x80000, stored as 01 00 08 00 80.
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = static_cast<std::uint32_t>(kGamma1 - z.c[2 * i]);
    const std::uint32_t b = static_cast<std::uint32_t>(kGamma1 - z.c[2 * i + 1]);
    out[5 * i + 0] = static_cast<std::uint8_t>(a);
    out[5 * i + 1] = static_cast<std::uint8_t>(a >> 8);
    out[5 * i + 2] = static_cast<std::uint8_t>((a >> 16) | (b << 4));
    out[5 * i + 3] = static_cast<std::uint8_t>(b >> 4);
    out[5 * i + 4] = static_cast<std::uint8_t>(b >> 12);
  }
}

// Any 20 bits decode, to a value from -(2^19 - 1) to 2^19, so the caller has to apply the norm
// bound itself.
void unpack_z(Poly& z, const std::uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    const std::uint8_t* b = in + 5 * i;
    const std::uint32_t v0 = b[0] | (std::uint32_t{b[1]} << 8) | ((std::uint32_t{b[2]} & 0x0f) << 16);
    const std::uint32_t v1 = (b[2] >> 4) | (std::uint32_t{b[3]} << 4) | (std::uint32_t{b[4]} << 12);
    z.c[2 * i] = kGamma1 - static_cast<std::int32_t>(v0);
    z.c[2 * i + 1] = kGamma1 - static_cast<std::int32_t>(v1);
  }
}

// w1Encode: the high bits (0..15) at 4 bits a coefficient.
void pack_w1(std::uint8_t* out, const VecK& w1) {
  for (int r = 0; r < kK; ++r)
    for (int i = 0; i < kN / 2; ++i)
      out[r * kW1PolyBytes + i] = static_cast<std::uint8_t>(w1[r].c[2 * i] | (w1[r].c[2 * i + 1] << 4));
}

// HintBitUnpack: refuses every encoding but the one HintBitPack writes.
bool unpack_hint(VecK& h, const std::uint8_t* y) {
  // The first kOmega bytes list the positions of the ones, and the last kK bytes give the running
  // total after each polynomial. Totals 2, 2, 5 mean two ones in the first, none in the second and
  // three in the third. Positions must rise strictly within a polynomial and unused slots must be
  // zero, so one hint has just one encoding.
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    h[i] = Poly{};
    const int end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (y[i] != 0) return false;
  return true;
}

// mu = H(tr || 0 || 0 || message): the pure-signing prefix of an empty context.
void message_representative(std::uint8_t mu[64], const std::uint8_t tr[64], ByteView message) {
  const std::uint8_t prefix[2] = {0, 0};
  shake::shake256({ByteView(tr, 64), ByteView(prefix, 2), message}, std::span(mu, 64));
}

// KeyGen_internal, keeping the NTT forms signing uses.
void derive(KeyPair& kp, const Seed& seed) {
  std::uint8_t expanded[128];
  // The dimensions are hashed along with the seed, so the same seed under another parameter set
  // gives unrelated keys.
  const std::uint8_t kl[2] = {kK, kL};
  shake::shake256({seed, ByteView(kl, 2)}, expanded);
  std::memcpy(kp.rho, expanded, 32);
  std::memcpy(kp.key, expanded + 96, 32);

  VecL s1;
  VecK s2;
  // The 128 bytes split into rho (0 to 31), the seed of the secret vectors (32 to 95) and the
  // signing key (96 to 127).
  expand_s(s1, s2, ByteView(expanded + 32, 64));
  sodium_memzero(expanded, sizeof expanded);
  expand_a(kp.a, ByteView(kp.rho, 32));

  kp.s1_hat = s1;
  for (auto& p : kp.s1_hat) ntt(p);
  std::memcpy(kp.pk.data(), kp.rho, 32);
  for (int r = 0; r < kK; ++r) {
    Poly t{};
    for (int s = 0; s < kL; ++s) pointwise_acc(t, kp.a[r][s], kp.s1_hat[s]);
    // The 2^32 this multiplies in cancels the 2^-32 left by the pointwise products, so t is back
    // in plain form and s2 can be added to it. That is why s2 is transformed only after this loop.
    invntt_tomont(t);
    Poly t1;
    Poly& t0 = kp.t0_hat[r];
    for (int i = 0; i < kN; ++i) {
      // Power2Round: t = t1 * 2^13 + t0 with t0 in (-2^12, 2^12].
      const std::int32_t v = freeze(t.c[i] + s2[r].c[i]);
      const std::int32_t hi = (v + (1 << (kD - 1)) - 1) >> kD;
      t1.c[i] = hi;
      t0.c[i] = v - (hi << kD);
    }
    pack_t1(kp.pk.data() + 32 + r * kT1PolyBytes, t1);
    ntt(t0);
    wipe(t);
  }
  kp.s2_hat = s2;
  for (auto& p : kp.s2_hat) ntt(p);
  wipe(s1);
  wipe(s2);
  // Hashes the finished public key, so it has to follow the packing of every row.
  shake::shake256({kp.pk}, std::span(kp.tr, 64));
}

}  // namespace

PublicKey public_key(const Seed& seed) {
  KeyPair kp;
  derive(kp, seed);
  return kp.pk;
}

Signature sign(const Seed& seed, ByteView message, const Randomness& rnd) {
  KeyPair kp;
  derive(kp, seed);

  std::uint8_t mu[64];
  message_representative(mu, kp.tr, message);
  std::uint8_t rho_pp[64];
  shake::shake256({ByteView(kp.key, 32), rnd, ByteView(mu, 64)}, std::span(rho_pp, 64));

  // Starts zeroed, and a rejected round overwrites only the challenge hash at the front. The hint
  // slots left unused at the end are therefore zero, as `unpack_hint` demands.
  Signature sig{};
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  VecL y, z;
  VecK w, w1, h;
  Poly c, cs, ct0;
  // kappa advances by kL, one nonce for each polynomial of y, so no round repeats a mask of an
  // earlier one.
  for (std::uint16_t kappa = 0;; kappa = static_cast<std::uint16_t>(kappa + kL)) {
    expand_mask(y, ByteView(rho_pp, 64), kappa);
    VecL y_hat = y;
    for (auto& p : y_hat) ntt(p);
    for (int r = 0; r < kK; ++r) {
      w[r] = Poly{};
      for (int s = 0; s < kL; ++s) pointwise_acc(w[r], kp.a[r][s], y_hat[s]);
      invntt_tomont(w[r]);
      poly_freeze(w[r]);
      for (int i = 0; i < kN; ++i) w1[r].c[i] = decompose(w[r].c[i]).r1;
    }
    wipe(y_hat);
    pack_w1(w1_bytes, w1);
    shake::shake256({ByteView(mu, 64), ByteView(w1_bytes, sizeof w1_bytes)},
                    std::span(sig.data(), kCTildeBytes));
    sample_in_ball(c, ByteView(sig.data(), kCTildeBytes));
    ntt(c);

    // z = y + c s1. The checks run in the standard's order and a failed one ends the round at
    // once: that reveals only which check refused a candidate that is thrown away.
    std::int32_t z_norm = 0;
    for (int s = 0; s < kL; ++s) {
      pointwise_mont(cs, c, kp.s1_hat[s]);
      invntt_tomont(cs);
      poly_reduce(cs);
      for (int i = 0; i < kN; ++i) z[s].c[i] = y[s].c[i] + cs.c[i];
      z_norm = std::max(z_norm, poly_norm(z[s]));
    }
    // A larger z would depend visibly on s1. The bound is 524288 - 196 = 524092, the same one
    // `verify` applies.
    if (z_norm >= kGamma1 - kBeta) continue;

    // w - c s2 replaces w, and its low bits must stay clear of the rounding boundary.
    std::int32_t r0_norm = 0;
    for (int r = 0; r < kK; ++r) {
      pointwise_mont(cs, c, kp.s2_hat[r]);
      invntt_tomont(cs);
      poly_reduce(cs);
      for (int i = 0; i < kN; ++i) {
        // The difference can fall below zero, and `decompose` takes only values in [0, q).
        w[r].c[i] = freeze(w[r].c[i] - cs.c[i]);
        r0_norm = std::max(r0_norm, abs32(decompose(w[r].c[i]).r0));
      }
    }
    // With low bits under 261888 - 196 = 261692, adding c s2 back cannot cross a rounding
    // boundary, so w - c s2 has the same high bits as the w1 already hashed.
    if (r0_norm >= kGamma2 - kBeta) continue;

    std::int32_t ct0_norm = 0, ones = 0;
    for (int r = 0; r < kK; ++r) {
      pointwise_mont(ct0, c, kp.t0_hat[r]);
      invntt_tomont(ct0);
      poly_reduce(ct0);
      ct0_norm = std::max(ct0_norm, poly_norm(ct0));
      for (int i = 0; i < kN; ++i) {
        // MakeHint(-ct0, w - cs2 + ct0): do the high bits of w - cs2 + ct0 and of w - cs2 differ?
        const std::int32_t diff = decompose(freeze(w[r].c[i] + ct0.c[i])).r1 ^ decompose(w[r].c[i]).r1;
        // Gives 1 for any nonzero diff without a branch, since either diff or -diff then has its
        // top bit set.
        h[r].c[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(diff | -diff) >> 31);
        ones += h[r].c[i];
      }
    }
    // The hint has room for kOmega positions, so this has to come before the loop that writes
    // them.
    if (ct0_norm >= kGamma2 || ones > kOmega) continue;

    std::uint8_t* out = sig.data() + kCTildeBytes;
    for (int s = 0; s < kL; ++s) pack_z(out + s * kZPolyBytes, z[s]);
    std::uint8_t* hint = out + kL * kZPolyBytes;
    int index = 0;
    for (int r = 0; r < kK; ++r) {
      for (int i = 0; i < kN; ++i)
        if (h[r].c[i]) hint[index++] = static_cast<std::uint8_t>(i);
      hint[kOmega + r] = static_cast<std::uint8_t>(index);
    }
    break;
  }
  wipe(y);
  wipe(z);
  wipe(w);
  wipe(cs);
  wipe(ct0);
  sodium_memzero(mu, sizeof mu);
  sodium_memzero(rho_pp, sizeof rho_pp);
  return sig;
}

struct PreparedKey {
  Matrix a;
  std::uint8_t tr[64];
  VecK t1;  // times 2^d, in the NTT domain
};

// The result depends on the public key alone and is const, so one instance can serve many
// verifications.
std::shared_ptr<const PreparedKey> prepare(ByteView public_key) {
  if (public_key.size() != kPublicKeyBytes) return nullptr;
  auto key = std::make_shared<PreparedKey>();
  expand_a(key->a, public_key.first(32));
  shake::shake256({public_key}, std::span(key->tr, 64));
  for (int r = 0; r < kK; ++r) {
    unpack_t1(key->t1[r], public_key.data() + 32 + r * kT1PolyBytes);
    // The largest value, 1023 * 8192 = 8380416, is q - 1, which still meets the input bound of
    // `ntt`.
    for (auto& x : key->t1[r].c) x <<= kD;
    ntt(key->t1[r]);
  }
  return key;
}

bool verify(ByteView public_key, ByteView message, ByteView signature) {
  auto key = prepare(public_key);
  // `prepare` returns null for a key of the wrong length, and the short circuit keeps that null
  // from being dereferenced.
  return key && verify(*key, message, signature);
}

bool verify(const PreparedKey& key, ByteView message, ByteView signature) {
  if (signature.size() != kSignatureBytes) return false;
  const std::uint8_t* sig = signature.data();

  VecK h;
  if (!unpack_hint(h, sig + kCTildeBytes + kL * kZPolyBytes)) return false;
  VecL z;
  for (int s = 0; s < kL; ++s) {
    unpack_z(z[s], sig + kCTildeBytes + s * kZPolyBytes);
    if (poly_norm(z[s]) >= kGamma1 - kBeta) return false;
  }

  std::uint8_t mu[64];
  message_representative(mu, key.tr, message);

  Poly c;
  sample_in_ball(c, signature.first(kCTildeBytes));
  ntt(c);
  for (auto& p : z) ntt(p);

  VecK w1;
  for (int r = 0; r < kK; ++r) {
    Poly w{};
    for (int s = 0; s < kL; ++s) pointwise_acc(w, key.a[r][s], z[s]);
    Poly ct1;
    pointwise_mont(ct1, c, key.t1[r]);
    // Five accumulated products and this one stay below 6q in magnitude, the limit `invntt_tomont`
    // accepts. The result equals the signer's w - c s2 + c t0, which is why the hint is needed to
    // recover w1.
    for (int i = 0; i < kN; ++i) w.c[i] -= ct1.c[i];
    invntt_tomont(w);
    poly_freeze(w);
    for (int i = 0; i < kN; ++i) {
      // UseHint: move the high bits one step towards the side the low bits lie on.
      const Decomposed d = decompose(w.c[i]);
      std::int32_t r1 = d.r1;
      // The mask wraps around the 16 possible values: 15 steps up to 0, and 0 steps down to 15.
      if (h[r].c[i]) r1 = d.r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
      w1[r].c[i] = r1;
    }
  }
  std::uint8_t w1_bytes[kK * kW1PolyBytes];
  pack_w1(w1_bytes, w1);
  std::uint8_t c_tilde[kCTildeBytes];
  shake::shake256({ByteView(mu, 64), ByteView(w1_bytes, sizeof w1_bytes)}, c_tilde);
  return std::equal(c_tilde, c_tilde + kCTildeBytes, sig);
}

}  // namespace vek::mldsa65
