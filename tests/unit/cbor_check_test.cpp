// Checking bytes without decoding them accepts and refuses exactly what decoding does, with the
// same error, on well-formed items, on every damage a byte can do to them, and at the nesting
// limit.
#include "core/cbor/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/cbor_bytes.hpp"

namespace vek::cbor {
namespace {

// Both agree, to the error's kind and text.
void expect_agree(ByteView input, const std::string& what) {
  // Both calls read the same view and neither is told the other's verdict. The fatal assertion
  // below ends this helper when the verdicts differ, so an error is read only when both results
  // hold one.
  auto decoded = decode(input);
  auto checked = check(input);
  ASSERT_EQ(checked.has_value(), decoded.has_value()) << what;
  if (!decoded) {
    EXPECT_EQ(checked.error().kind, decoded.error().kind) << what;
    EXPECT_EQ(checked.error().to_string(), decoded.error().to_string()) << what;
  }
}

// Builds depth arrays around a zero, so the item is depth + 1 levels deep: nested(2) is 81 81 00,
// three levels. That is why kMaxDepth - 1 is the deepest input accepted.
Bytes nested(std::size_t depth) {
  Bytes b(depth, 0x81);  // arrays of one item
  b.push_back(0x00);
  return b;
}

TEST(CborCheck, AgreesWithDecodingOnSoundAndBrokenItems) {
  Bytes eight_ff = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  // A byte string whose eight-byte length is 2^64 - 1. Adding that to a read position wraps
  // around, so a bounds test written as a sum would let it through.
  Bytes len_overflow = B({0x5b});
  append(len_overflow, eight_ff);
  Bytes huge_array = B({0x9b});
  append(huge_array, eight_ff);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"zero", B({0x00})},
      {"large uint", B({0x1b, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"bytes one past end", B({0x42, 0x00})},
      {"short head", B({0x19, 0x01})},
      {"ai24 small", B({0x18, 0x17})},
      {"ai27 small", B({0x1b, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
      {"negative", B({0x20})},
      {"tag", B({0xc0})},
      {"indefinite", B({0x5f})},
      {"reserved", B({0x1c})},
      {"false true null", B({0x83, 0xf4, 0xf5, 0xf6})},
      {"undefined", B({0xf7})},
      {"half float", B({0xf9, 0, 0})},
      {"break", B({0xff})},
      {"simple 0", B({0xe0})},
      {"dup key", B({0xa2, 0x01, 0x00, 0x01, 0x00})},
      {"keys out of order", B({0xa2, 0x02, 0x00, 0x01, 0x00})},
      {"text key", B({0xa1, 0x61, 0x61, 0x00})},
      {"bool key", B({0xa1, 0xf4, 0x00})},
      {"trailing", B({0x00, 0x00})},
      {"bad utf8", B({0x62, 0xff, 0xfe})},
      {"surrogate utf8", B({0x63, 0xed, 0xa0, 0x80})},
      {"length overflow", len_overflow},
      {"huge array", huge_array},
      {"at the nesting limit", nested(kMaxDepth - 1)},
      {"one past the nesting limit", nested(kMaxDepth)},
      {"far past the nesting limit", nested(kMaxDepth * 4)},
  };
  for (const auto& [name, input] : cases) expect_agree(input, name);
  // Agreement alone would hold if both functions had the same wrong limit, so the limit itself is
  // fixed here on both sides.
  EXPECT_TRUE(check(nested(kMaxDepth - 1)));
  EXPECT_FALSE(check(nested(kMaxDepth)));
}

TEST(CborCheck, AgreesWithDecodingOnEveryDamagedByte) {
  // The sample has arguments of each width: 0 in the head itself, key 24 in one byte, 300 in two,
  // 70000 in four and 2^40 in eight. Damage can thus hit a head, an argument or content.
  Map inner;
  inner.emplace(0, Value::text("h\xc3\xa9llo"));
  inner.emplace(3, Value::bytes(B({1, 2, 3, 0xff})));
  inner.emplace(70000, Value::array({Value::boolean(true), Value::null(), Value::uint(300)}));
  Map outer;
  outer.emplace(1, Value::map(std::move(inner)));
  outer.emplace(2, Value::array({Value::uint(0), Value::uint(1ull << 40), Value::text(std::string(30, 'x'))}));
  outer.emplace(24, Value::bytes(Bytes(300, 7)));
  const std::vector<Bytes> sound = {encode(Value::map(std::move(outer))),
                                    encode(Value::array({Value::map(), Value::array(), Value::text("")})),
                                    nested(20)};
  const std::uint8_t replacements[] = {0x00, 0x01, 0x17, 0x18, 0x19, 0x1b, 0x1f, 0x20, 0x40, 0x5f, 0x60,
                                       0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0, 0xe0, 0xf4, 0xf6, 0xf7, 0xff};
  for (const Bytes& good : sound) {
    ASSERT_TRUE(check(good));
    // Cuts run from the empty input to one byte short; the whole item was accepted just above.
    for (std::size_t cut = 0; cut < good.size(); ++cut)
      expect_agree(ByteView(good).first(cut), "cut at " + std::to_string(cut));
    Bytes longer = good;
    longer.push_back(0);
    expect_agree(longer, "a byte more");
    for (std::size_t at = 0; at < good.size(); ++at) {
      Bytes damaged = good;
      for (std::uint8_t r : replacements) {
        damaged[at] = r;
        expect_agree(damaged, std::to_string(at) + " set to " + std::to_string(r));
      }
      // Each flip starts from the good byte, not from what the replacements left behind, so
      // exactly one bit differs from the sound input.
      for (int bit = 0; bit < 8; ++bit) {
        damaged[at] = static_cast<std::uint8_t>(good[at] ^ (1u << bit));
        expect_agree(damaged, std::to_string(at) + " bit " + std::to_string(bit));
      }
    }
  }
}

}  // namespace
}  // namespace vek::cbor
