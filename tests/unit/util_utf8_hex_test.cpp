#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "core/portable/json.hpp"
#include "core/util/hex.hpp"
#include "core/util/utf8.hpp"

namespace vek {
namespace {

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
  std::size_t first_len;  // the length utf8::step gives the first sequence
  bool first_valid;
};

// Each edge of the well-formed table, and each way out of it: overlong forms, surrogates,
// values past U+10FFFF, stray continuation bytes, bytes never used, and cut-off sequences.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "plain", true, 1, true},
    {"nul", std::string("\0", 1), true, 1, true},
    {"U+0080", "\xC2\x80", true, 2, true},
    {"U+07FF", "\xDF\xBF", true, 2, true},
    {"U+0800", "\xE0\xA0\x80", true, 3, true},
    {"U+D7FF", "\xED\x9F\xBF", true, 3, true},
    {"U+E000", "\xEE\x80\x80", true, 3, true},
    {"U+FFFD spelled out", "\xEF\xBF\xBD", true, 3, true},
    {"U+10000", "\xF0\x90\x80\x80", true, 4, true},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, 4, true},
    {"overlong 2-byte C0", "\xC0\x80", false, 1, false},
    {"overlong 2-byte C1", "\xC1\xBF", false, 1, false},
    {"overlong 3-byte", "\xE0\x80\x80", false, 1, false},
    {"overlong 3-byte top", "\xE0\x9F\xBF", false, 1, false},
    {"overlong 4-byte", "\xF0\x80\x80\x80", false, 1, false},
    {"overlong 4-byte top", "\xF0\x8F\xBF\xBF", false, 1, false},
    {"surrogate low end", "\xED\xA0\x80", false, 1, false},
    {"surrogate high end", "\xED\xBF\xBF", false, 1, false},
    {"U+110000", "\xF4\x90\x80\x80", false, 1, false},
    {"lead F5", "\xF5\x80\x80\x80", false, 1, false},
    {"lead F8", "\xF8\x88\x80\x80\x80", false, 1, false},
    {"lead FF", "\xFF", false, 1, false},
    {"stray continuation", "\x80", false, 1, false},
    {"truncated 2-byte", "\xC2", false, 1, false},
    {"truncated 3-byte", "\xE2\x82", false, 2, false},
    {"truncated 4-byte", "\xF0\x9F\x98", false, 3, false},
    {"bad second byte", "\xE2\x41\x82", false, 1, false},
    {"bad third byte", "\xE2\x82\x41", false, 2, false},
    {"bad fourth byte", "\xF0\x9F\x98\x41", false, 3, false},
    // The eight-byte ASCII stride must not step over a bad byte near the end.
    {"ascii then bad", "abcdefgh12345678\xC0\x80", false, 1, true},
    {"ascii then truncated", "abcdefghijk\xE2\x82", false, 1, true},
    {"ascii then valid", "abcdefghijkl\xE2\x82\xAC", true, 1, true},
    // Nor the sixteen-byte one: a bad byte last in a stride, first after two, or in the tail.
    {"bad last of sixteen", "abcdefghijklmno\xFF" "abcdefghijklmnop", false, 1, true},
    {"bad after two strides", "abcdefghijklmnopabcdefghijklmnop\x80", false, 1, true},
    {"valid across a stride", "abcdefghijklmn\xE2\x82\xAC" "abcdefghijklmnop", true, 1, true},
    {"truncated across the end", "abcdefghijklmnopqrstuvwxyz01234\xF0\x9F\x98", false, 1, true},
    {"ascii, strides and a tail", "abcdefghijklmnopabcdefghijklmnopabc", true, 1, true},
};

TEST(Utf8, ValidityAndStepsFollowTheTable) {
  for (const auto& c : kUtf8Cases) {
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.name;
    EXPECT_EQ(utf8::is_valid(as_bytes(c.text)), c.valid) << c.name;
    auto st = utf8::step(c.text);
    EXPECT_EQ(st.len, c.first_len) << c.name;
    EXPECT_EQ(st.valid, c.first_valid) << c.name;
  }
}

TEST(Utf8, DecodingReplacesEachBrokenSequenceOnce) {
  struct Case {
    const char* name;
    std::string text;
    std::u32string points;
  };
  const Case cases[] = {
      {"euro", "\xE2\x82\xAC", U"\u20AC"},
      {"top", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"two-byte", "a\xC3\xA9z", U"a\u00E9z"},
      {"truncated then ascii", "\xE2\x82" "A", U"\uFFFDA"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"past the top", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"cut before a lead", "\xF0\x9F\xE2\x82\xAC", U"\uFFFD\u20AC"},
      {"broken after eight ascii", "12345678\xFF" "9", U"12345678\uFFFD9"},
      {"cut at the end of a long line", "abcdefghij\xC3", U"abcdefghij\uFFFD"},
      {"a replacement character kept", "abcdefgh\xEF\xBF\xBDxyz", U"abcdefgh\uFFFDxyz"},
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (std::size_t pos = 0; pos < c.text.size();) got += utf8::next(c.text, pos);
    EXPECT_EQ(got, c.points) << c.name;
    std::string again;
    for (char32_t p : c.points) utf8::append(again, p);
    EXPECT_EQ(utf8::lossy(c.text), again) << c.name;
  }
}

TEST(Utf8, JsonQuotingKeepsValidTextAndReplacesBrokenSequences) {
  EXPECT_EQ(portable::json_quote("\xE2\x82\xAC"), "\"\xE2\x82\xAC\"");
  EXPECT_EQ(portable::json_quote("\xE2\x82" "A"), "\"\xEF\xBF\xBD" "A\"");
  EXPECT_EQ(portable::json_quote("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(Hex, DigitsOfBothCasesAndNothingNextToThem) {
  struct Case {
    char c;
    int value;
  };
  // The characters on either side of each digit range are not digits.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'/', -1},
                        {':', -1}, {'`', -1}, {'g', -1}, {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(hex::digit_value(c.c), c.value) << c.c;
    EXPECT_EQ(hex::is_digit(c.c), c.value >= 0) << c.c;
  }
}

// Encoded sixteen bytes at a time and the rest one by one: every byte value, at every place
// in and after a block, spells its two lowercase digits.
TEST(Hex, EncodingSpellsEveryByteAtEveryPlace) {
  const Bytes spelled{0x00, 0x09, 0x0a, 0x0f, 0x10, 0x9f, 0xa0, 0xff, 0x5a, 0xa5, 0x01, 0x10, 0xf0, 0x0f, 0x99, 0xaa, 0x7e};
  EXPECT_EQ(hex::encode(spelled), "00090a0f109fa0ff5aa50110f00f99aa7e");
  for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 33, 47, 256, 259}) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + length);
    const std::string text = hex::encode(b);
    ASSERT_EQ(text.size(), 2 * length);
    for (std::size_t i = 0; i < length; ++i) {
      EXPECT_EQ(hex::digit_value(text[2 * i]), b[i] >> 4) << length << " at " << i;
      EXPECT_EQ(hex::digit_value(text[2 * i + 1]), b[i] & 15) << length << " at " << i;
    }
    EXPECT_TRUE(hex::is_lower_hex(text)) << length;
  }
}

// Decoded thirty-two digits at a time and the rest one by one: every byte comes back, and a
// character that is no lowercase digit fails the decoding wherever it stands.
TEST(Hex, LowercaseDecodingTakesEveryDigitAndRefusesAnythingElse) {
  for (std::size_t length : {0, 1, 15, 16, 17, 32, 33, 256, 259}) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + length);
    const std::string text = hex::encode(b);
    Bytes back(length);
    ASSERT_TRUE(hex::decode_lower_into(text, back)) << length;
    EXPECT_EQ(back, b) << length;
    for (char wrong : {'A', 'F', 'g', '/', ':', '`', ' ', '\0', '\xb0', '\xe1'})
      for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
        if (text.empty()) continue;
        std::string bad = text;
        bad[at] = wrong;
        EXPECT_FALSE(hex::decode_lower_into(bad, back)) << length << " at " << at << " " << int(wrong);
      }
  }
}

// Any-case decoding takes the lowercase path first and decodes again on meeting anything else:
// an uppercase digit anywhere, after whole lowercase blocks or in them, still gives every byte.
TEST(Hex, AnyCaseDecodingTakesAnUppercaseDigitAnywhere) {
  for (std::size_t length : {1, 16, 17, 32, 33}) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i * 5 + length);
    const std::string text = hex::encode(b);
    Bytes back(length);
    for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
      std::string upper = text;
      upper[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[at])));
      ASSERT_TRUE(hex::decode_into(upper, back)) << length << " at " << at;
      EXPECT_EQ(back, b) << length << " at " << at;
      std::string bad = upper;
      bad[text.size() - 1 - at] = 'g';
      EXPECT_FALSE(hex::decode_into(bad, back)) << length << " at " << at;
    }
  }
}

TEST(Hex, TextChecksAndDecodingAgree) {
  struct Case {
    std::string_view text;
    bool any_case, lower;
  };
  const Case cases[] = {
      {"", true, true},           {"0123456789abcdef", true, true}, {"ABCDEF", true, false},
      {"aBcD", true, false},      {"12g4", false, false},           {"12 4", false, false},
      {"deadbeef", true, true},   {"DEADBEEF", true, false},        {"0x12", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex::is_hex(c.text), c.any_case) << c.text;
    EXPECT_EQ(hex::is_lower_hex(c.text), c.lower) << c.text;
    if (c.text.size() % 2 == 0) {
      EXPECT_EQ(hex::decode(c.text).has_value(), c.any_case) << c.text;
    }
  }
  EXPECT_EQ(hex::decode("aBcD"), (Bytes{0xab, 0xcd}));
  EXPECT_EQ(hex::encode(Bytes{0xab, 0xcd}), "abcd");
}

}  // namespace
}  // namespace vek
