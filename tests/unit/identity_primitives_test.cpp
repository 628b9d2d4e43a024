// SHAKE and the Ed25519 point check are this program's own code: each is checked against
// OpenSSL (linked into the tests only) on many inputs, and SHAKE on published digests.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>

#include "core/identity/ed25519.hpp"
#include "core/identity/shake.hpp"
#include "core/util/hex.hpp"

namespace vek {
namespace {

// Gives the reference output for a variant, an input and an output length. The && chain stops at
// the first OpenSSL call that fails, so no step runs on a null or half-prepared context.
// ADD_FAILURE marks the test failed without leaving the function, so the context is freed and the
// caller still gets out_len bytes to compare.
Bytes openssl_shake(shake::Variant v, ByteView in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, v == shake::Variant::Shake128 ? EVP_shake128() : EVP_shake256(), nullptr) == 1 &&
            EVP_DigestUpdate(c, in.data(), in.size()) == 1 && EVP_DigestFinalXOF(c, out.data(), out.size()) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) ADD_FAILURE() << "OpenSSL SHAKE failed";
  return out;
}

TEST(ShakeOwn, PublishedDigestsOfTheEmptyMessage) {
  Bytes a(32);
  shake::shake128({}, a);
  EXPECT_EQ(hex::encode(a), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  Bytes b(64);
  shake::shake256({}, b);
  EXPECT_EQ(hex::encode(b),
            "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"
            "d75dc4ddd8c0f200cb05019d67b592f6fc821c49479ab48640292eacb3b7c4be");
}

// Lengths around the rates (136 and 168 bytes) and the lane size, split into parts anywhere.
TEST(ShakeOwn, AgreesWithOpenSslAcrossBlockBoundaries) {
  std::mt19937_64 rng(7);
  // 136 and 168 each appear with a neighbour on both sides, and 271, 272, 336 and 337 do much the
  // same at two full blocks, where padding has to spill into a further block.
  const std::size_t lengths[] = {0, 1, 7, 8, 9, 135, 136, 137, 167, 168, 169, 271, 272, 336, 337, 1000, 4099};
  for (auto v : {shake::Variant::Shake128, shake::Variant::Shake256}) {
    for (std::size_t len : lengths) {
      Bytes in(len);
      for (auto& b : in) b = static_cast<std::uint8_t>(rng());
      for (std::size_t out_len : {std::size_t(1), std::size_t(32), std::size_t(168), std::size_t(500)}) {
        Bytes want = openssl_shake(v, in, out_len);
        Bytes whole(out_len);
        shake::xof(v, {in}, whole);
        EXPECT_EQ(whole, want) << int(v) << " " << len << " " << out_len;
        // Three parts whose sizes follow len: 136 gives cuts at 45 and 109, so parts of 45, 64 and
        // 27 bytes. A len of 0 gives three empty parts, and 1 gives an empty part on either side
        // of the byte.
        const std::size_t cut1 = len / 3;
        const std::size_t cut2 = len - len / 5;
        ByteView view(in);
        Bytes split(out_len);
        shake::xof(v, {view.first(cut1), view.subspan(cut1, cut2 - cut1), view.subspan(cut2)}, split);
        EXPECT_EQ(split, want) << int(v) << " " << len << " split";
      }
    }
  }
  // The stream reader draws the same bytes however far it reads.
  Bytes seed = {1, 2, 3};
  // 3000 bytes are seventeen whole 168-byte blocks and 144 bytes of the next, so next() must carry
  // on correctly over many block edges.
  Bytes want = openssl_shake(shake::Variant::Shake128, seed, 3000);
  shake::Stream st(shake::Variant::Shake128, {seed}, 168);
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(st.next(), want[i]) << i;
}

// The big-number form of the check this program carried before.
bool openssl_decodes_as_point(const ed25519::PublicKey& pk) {
  std::uint8_t be[32];
  // The key holds y with its least significant byte first, while BN_bin2bn reads the most
  // significant first. Once reversed, the sign of x is the top bit of be[0], and it must be
  // cleared before y is read.
  std::reverse_copy(pk.begin(), pk.end(), be);
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *y = BN_new(), *d = BN_new(), *t = BN_new(), *u = BN_new(), *v = BN_new(), *e = BN_new(),
         *one = BN_new();
  BN_one(one);
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  BN_bin2bn(be, 32, y);
  bool result = false;
  // A y of p or more is a second spelling of a smaller value, so it is refused by leaving result
  // false.
  if (BN_cmp(y, p) < 0) {
    // Builds the curve constant d = -121665/121666 mod p; the final subtraction from p does the
    // negation.
    BN_set_word(t, 121666);
    BN_mod_inverse(t, t, p, ctx);
    BN_set_word(d, 121665);
    BN_mod_mul(d, d, t, p, ctx);
    BN_sub(d, p, d);
    // The curve equation solved for x squared: u/v, with u = y^2 - 1 and v = d*y^2 + 1.
    BN_mod_sqr(t, y, p, ctx);
    BN_mod_sub(u, t, one, p, ctx);
    BN_mod_mul(v, d, t, p, ctx);
    BN_mod_add(v, v, one, p, ctx);
    if (!BN_is_zero(v)) {
      BN_mod_inverse(v, v, p, ctx);
      BN_mod_mul(t, u, v, p, ctx);
      // Zero has no distinct negative, so x = 0 is accepted only with a clear sign bit.
      if (BN_is_zero(t)) {
        result = !x_sign;
      } else {
        // Euler's criterion: a non-zero t is a square exactly when t^((p-1)/2) is 1. p is odd, so
        // the shift halves p - 1 without a remainder.
        BN_sub(e, p, one);
        BN_rshift1(e, e);
        BN_mod_exp(e, t, e, p, ctx);
        result = BN_is_one(e);
      }
    }
  }
  for (BIGNUM* b : {p, y, d, t, u, v, e, one}) BN_free(b);
  BN_CTX_free(ctx);
  return result;
}

TEST(Ed25519PointCheck, AgreesWithBigNumbersOnEdgesAndRandomKeys) {
  std::vector<ed25519::PublicKey> keys;
  // Fills the key first and then overwrites single bytes, index 0 being the least significant.
  // With fill 0xff, low byte 0xed and top byte 0x7f, the key reads as 2^255 - 19.
  auto key_of = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes, std::uint8_t fill = 0) {
    ed25519::PublicKey k;
    k.fill(fill);
    for (auto [i, b] : bytes) k[i] = b;
    return k;
  };
  keys.push_back(key_of({}));                        // y = 0
  keys.push_back(key_of({{0, 1}}));                  // y = 1: x = 0
  keys.push_back(key_of({{0, 1}, {31, 0x80}}));      // y = 1 with the sign of x set
  keys.push_back(key_of({{0, 0xec}, {31, 0x7f}}, 0xff));  // y = p - 1
  keys.push_back(key_of({{0, 0xed}, {31, 0x7f}}, 0xff));  // y = p: not canonical
  keys.push_back(key_of({{0, 0xee}, {31, 0x7f}}, 0xff));  // y = p + 1
  keys.push_back(key_of({{31, 0x7f}}, 0xff));        // y = 2^255 - 1
  keys.push_back(key_of({{31, 0xff}}, 0xff));
  // This must stay the ninth key, because the last check of the test finds it as keys[8].
  keys.push_back(key_of({{0, 0x58}}, 0x66));         // the base point
  std::mt19937_64 rng(11);
  for (int i = 0; i < 400; ++i) {
    ed25519::PublicKey k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    keys.push_back(k);
  }
  // Real public keys decode.
  for (int i = 0; i < 20; ++i) {
    ed25519::Seed seed;
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    keys.push_back(ed25519::public_key(seed));
  }
  int decoded = 0;
  for (const auto& k : keys) {
    bool want = openssl_decodes_as_point(k);
    EXPECT_EQ(ed25519::decodes_as_point(k), want) << hex::encode(k);
    decoded += want;
  }
  // Both outcomes are exercised.
  EXPECT_GT(decoded, 100);
  // With 9 fixed, 400 random and 20 derived keys there are 429, so between 101 and 328 of them
  // must decode.
  EXPECT_LT(decoded, static_cast<int>(keys.size()) - 100);
  EXPECT_TRUE(ed25519::decodes_as_point(keys[8]));
}

}  // namespace
}  // namespace vek
