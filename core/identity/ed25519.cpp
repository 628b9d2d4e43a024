#include "core/identity/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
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

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

}  // namespace

PublicKey public_key(const Seed& seed) { return ExpandedKey(seed).pk; }

Signature sign(const Seed& seed, ByteView message) {
  ExpandedKey key(seed);
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.sk);
  return sig;
}

bool decodes_as_point(const PublicKey& pk) {
  // Public data only, so plain big-number arithmetic will do.
  std::uint8_t be[32];
  std::reverse_copy(pk.begin(), pk.end(), be);
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !e || !one) __builtin_trap();  // out of memory
  bool ok = BN_one(one.get()) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_bin2bn(be, 32, y.get()) != nullptr;
  if (!ok) __builtin_trap();
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
       BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_sub(d.get(), p.get(), d.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!ok) __builtin_trap();
  if (BN_is_zero(v.get())) return false;
  ok = BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) __builtin_trap();
  if (BN_is_zero(t.get())) return !x_sign;  // x = 0 has no negative form
  // A square exactly when t^((p-1)/2) = 1 (Euler's criterion).
  ok = BN_sub(e.get(), p.get(), one.get()) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(e.get(), t.get(), e.get(), p.get(), ctx.get());
  if (!ok) __builtin_trap();
  return BN_is_one(e.get());
}

bool verify(const PublicKey& pk, ByteView message, const Signature& sig) {
  init();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

}  // namespace vek::ed25519
