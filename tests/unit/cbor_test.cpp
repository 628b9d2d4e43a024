/*
 * Pins the CBOR codec from both sides: fixed bytes must give exact error texts, number widths and
 * the nesting limit, and generated values must survive encoding, decoding and skipping. decode
 * takes a whole input and refuses leftovers, while decode_value and skip_value advance a Reader
 * and stop after one item, so those tests look at its position. Skipping is looser than decoding,
 * as it passes deep nesting, unordered keys and broken UTF-8; a skipped item is therefore not
 * known to be decodable.
 */
#include "core/cbor/cbor.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/unit/cbor_bytes.hpp"

namespace vek::cbor {
namespace {

struct ErrCase {
  const char* name;
  Bytes input;
  std::string text;
};

TEST(Cbor, DecodeErrorsCarryTheirExactTexts) {
  Bytes eight_ff = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // Two impossible sizes fail differently. A byte string of 2^64 - 1 bytes is refused by its
  // length, while an array of as many items fails only for want of its first item.
  Bytes len_overflow = B({0x5b});
  append(len_overflow, eight_ff);
  Bytes huge_array = B({0x9b});
  append(huge_array, eight_ff);
  std::vector<ErrCase> cases = {
      {"empty", {}, "unexpected end of input"},
      {"bytes one past end", B({0x42, 0x00}), "unexpected end of input"},
      {"short head", B({0x19, 0x01}), "unexpected end of input"},
      {"ai24 small", B({0x18, 0x17}), "non-canonical encoding: argument fits in the initial byte"},
      {"ai25 small", B({0x19, 0x00, 0xff}), "non-canonical encoding: argument fits in one byte"},
      {"ai26 small", B({0x1a, 0x00, 0x00, 0xff, 0xff}), "non-canonical encoding: argument fits in two bytes"},
      {"ai27 small", B({0x1b, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}),
       "non-canonical encoding: argument fits in four bytes"},
      {"negative", B({0x20}), "unsupported CBOR item: negative integer"},
      {"tag", B({0xc0}), "unsupported CBOR item: tag"},
      {"indefinite", B({0x5f}), "unsupported CBOR item: indefinite-length item"},
      {"reserved", B({0x1c}), "unsupported CBOR item: reserved additional information"},
      {"undefined", B({0xf7}), "unsupported CBOR item: simple value, float, undefined, or break"},
      {"half float", B({0xf9, 0, 0}), "unsupported CBOR item: simple value, float, undefined, or break"},
      {"break", B({0xff}), "unsupported CBOR item: simple value, float, undefined, or break"},
      {"simple 0", B({0xe0}), "unsupported CBOR item: simple value, float, undefined, or break"},
      {"dup key", B({0xa2, 0x01, 0x00, 0x01, 0x00}),
       "map keys must be strictly increasing unsigned integers"},
      {"keys out of order", B({0xa2, 0x02, 0x00, 0x01, 0x00}),
       "map keys must be strictly increasing unsigned integers"},
      {"text key", B({0xa1, 0x61, 0x61, 0x00}), "map keys must be strictly increasing unsigned integers"},
      {"bool key", B({0xa1, 0xf4, 0x00}),
       "unsupported CBOR item: simple value or float where a length or integer was expected"},
      {"trailing", B({0x00, 0x00}), "trailing bytes after value"},
      {"bad utf8", B({0x62, 0xff, 0xfe}), "invalid UTF-8 in text string"},
      {"surrogate utf8", B({0x63, 0xed, 0xa0, 0x80}), "invalid UTF-8 in text string"},
      {"length overflow", len_overflow, "length exceeds input"},
      {"huge array", huge_array, "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.text) << c.name;
  }
}

TEST(Cbor, DebugFormNamesVariantAndText) {
  EXPECT_EQ(decode(B({0x20})).error().debug(), "Unsupported(\"negative integer\")");
  EXPECT_EQ(decode(B({})).error().debug(), "UnexpectedEnd");
}

TEST(Cbor, ShortestFormsDecode) {
  EXPECT_EQ(decode(B({0x18, 0x18}))->as_uint(), 24u);
  EXPECT_EQ(decode(B({0x1b, 0, 0, 0, 1, 0, 0, 0, 0}))->as_uint(), 4294967296u);
  // decode would refuse these two bytes as trailing; decode_value takes the first item and leaves
  // the reader on the second.
  Bytes two_zeros = B({0x00, 0x00});
  Reader r(two_zeros);
  auto v = decode_value(r);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_uint(), 0u);
  EXPECT_EQ(r.pos, 1u);
}

// Here levels counts the innermost zero too: nested(256) is 255 arrays around it. It must be at
// least 1, since levels - 1 becomes an unsigned size.
Bytes nested(int levels) {
  Bytes b(levels - 1, 0x81);
  b.push_back(0x00);
  return b;
}

TEST(Cbor, NestingLimitIs256Levels) {
  EXPECT_TRUE(decode(nested(256)).has_value());
  auto deep = decode(nested(257));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "unsupported CBOR item: nesting deeper than 256");
  // Map keys are heads, not levels: 255 maps around a value still decode.
  Bytes maps;
  // Each a1 00 opens a map of one pair with key 0, and the next bytes are its value. With the
  // final zero that makes 256 levels, the deepest allowed.
  for (int i = 0; i < 255; ++i) append(maps, B({0xa1, 0x00}));
  maps.push_back(0x00);
  EXPECT_TRUE(decode(maps).has_value());
}

TEST(Cbor, SkipIsIterativeAndBounded) {
  // A million nested arrays must not overflow the stack when skipped.
  Bytes deep(1'000'000, 0x81);
  // The zero closes the innermost array and with it all the others, so the reader must end at
  // 1,000,001 bytes, far past the depth decode accepts.
  deep.push_back(0x00);
  Reader r(deep);
  ASSERT_TRUE(skip_value(r));
  EXPECT_EQ(r.pos, deep.size());

  Bytes half_float = B({0xf9, 0x00});
  Reader half(half_float);
  ASSERT_TRUE(skip_value(half));
  EXPECT_EQ(half.pos, 1u);

  // Skipping has a coarser error text than decoding, which says just "negative integer" for this
  // byte.
  Bytes negative = B({0x20});
  Reader neg(negative);
  EXPECT_EQ(skip_value(neg).error().to_string(), "unsupported CBOR item: negative integer or tag");

  // The map claims 2^64 - 1 pairs. Twice that number does not fit in 64 bits, so a skipper that
  // counts keys and values as items must not let the count wrap to something small.
  Bytes huge_map = B({0xbb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00});
  Reader hm(huge_map);
  EXPECT_EQ(skip_value(hm).error().to_string(), "unexpected end of input");

  // Skipping does not check map key order or UTF-8.
  Bytes unordered = B({0xa2, 0x02, 0x00, 0x01, 0x62, 0xff, 0xfe});
  Reader loose(unordered);
  EXPECT_TRUE(skip_value(loose));
}

// The values stand on both sides of each change of width: 23 fits in the head, 24 needs one more
// byte, 256 two, 65536 four and 4294967296 eight.
TEST(Cbor, EncodeUsesShortestHeads) {
  struct Case {
    std::uint64_t n;
    Bytes bytes;
  } cases[] = {
      {0, B({0x00})},
      {23, B({0x17})},
      {24, B({0x18, 0x18})},
      {255, B({0x18, 0xff})},
      {256, B({0x19, 0x01, 0x00})},
      {65535, B({0x19, 0xff, 0xff})},
      {65536, B({0x1a, 0, 1, 0, 0})},
      {4294967295u, B({0x1a, 0xff, 0xff, 0xff, 0xff})},
      {4294967296u, B({0x1b, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(Value::uint(c.n)), c.bytes) << c.n;
    EXPECT_EQ(head_size(c.n), c.bytes.size());
  }
}

// Arrays and maps are drawn only at depths 0 to 3. From depth 4 the kind is below 5, a leaf, which
// is what ends the recursion.
Value random_value(std::mt19937_64& rng, int depth) {
  int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    // The random shift spreads the numbers over all magnitudes; unshifted, nearly all would need
    // an eight-byte argument.
    case 0: return Value::uint(rng() >> (rng() % 64));
    case 1: {
      Bytes b(rng() % 40);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return Value::bytes(std::move(b));
    }
    case 2: return Value::text(std::string(rng() % 30, 'a' + static_cast<char>(rng() % 26)) + "é");
    case 3: return Value::boolean(rng() & 1);
    case 4: return Value::null();
    case 5: {
      Array a;
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return Value::array(std::move(a));
    }
    default: {
      Map m;
      // A key drawn twice replaces the earlier value, so the map may end with fewer than n
      // entries.
      for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
        m[rng() % 1000] = random_value(rng, depth + 1);
      return Value::map(std::move(m));
    }
  }
}

TEST(Cbor, RoundTripIsByteIdentical) {
  // The fixed seed repeats the same sequence of draws on each run, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 2000; ++i) {
    Value v = random_value(rng, 0);
    Bytes enc = encode(v);
    auto dec = decode(enc);
    ASSERT_TRUE(dec) << dec.error().to_string();
    EXPECT_EQ(*dec, v);
    EXPECT_EQ(encode(*dec), enc);
    Reader r(enc);
    ASSERT_TRUE(skip_value(r));
    EXPECT_EQ(r.pos, enc.size());
  }
}

}  // namespace
}  // namespace vek::cbor
