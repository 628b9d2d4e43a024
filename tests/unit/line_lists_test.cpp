/*
 * Pins the exact text of several small line formats: plain hash lists, collections keyed by hash,
 * and config entries. The plain list keeps the caller's order and duplicates, while the keyed
 * forms come out in ascending key order. Most expected strings are built from hashes that differ
 * in their first byte, so a misplaced line shows at once.
 */
#include <gtest/gtest.h>

#include "core/ids/hash_lines.hpp"
#include "core/repo/config_format.hpp"
#include "core/store/hash_lines.hpp"

namespace vek {
namespace {

Hash hash_of(std::uint8_t first, std::uint8_t fill = 0) {
  Hash h;
  h.bytes.fill(fill);
  h.bytes[0] = first;
  return h;
}

std::string hex_of(std::uint8_t first, std::uint8_t fill = 0) { return hash_of(first, fill).to_hex(); }

TEST(HashLines, OneHashPerLineInListOrder) {
  EXPECT_EQ(store::hash_lines({}), "");
  std::vector<Hash> one = {hash_of(0xff, 0x11)};
  std::string text = store::hash_lines(one);
  // 32 bytes make 64 hex digits, and the newline is the 65th character.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text, "ff" + std::string(62, '1') + "\n");
  std::vector<Hash> unsorted = {hash_of(2), hash_of(1), hash_of(2)};
  EXPECT_EQ(store::hash_lines(unsorted), hex_of(2) + "\n" + hex_of(1) + "\n" + hex_of(2) + "\n");
}

TEST(HashLines, OrderedCollectionsAscendByHash) {
  EXPECT_EQ(ids::key_hash_lines({}), "");
  EXPECT_EQ(ids::key_hash_lines({hash_of(9), hash_of(3)}), hex_of(3) + "\n" + hex_of(9) + "\n");

  EXPECT_EQ(ids::hash_value_lines({}), "");
  EXPECT_EQ(ids::hash_value_lines({{hash_of(1), 7}}), hex_of(1) + " 7\n");
  // The largest unsigned 64-bit value must come out in full, with no sign or rounding.
  EXPECT_EQ(ids::hash_value_lines({{hash_of(5), 0}, {hash_of(4), 18446744073709551615ULL}}),
            hex_of(4) + " 18446744073709551615\n" + hex_of(5) + " 0\n");

  EXPECT_EQ(ids::hash_name_lines({}), "");
  // An empty name still leaves the separating space, and a space inside a name is written as it
  // is.
  EXPECT_EQ(ids::hash_name_lines({{hash_of(2), "b c"}, {hash_of(1), ""}}), hex_of(1) + " \n" + hex_of(2) + " b c\n");
}

// Keys sort by byte, so "B" comes before "a". Each line break character becomes one space, in keys
// as well as values: "a\r\nb" turns into "a  b" with two spaces.
TEST(ConfigFormat, KeyEqualsQuotedValueInKeyOrder) {
  struct Case {
    std::map<std::string, std::string> entries;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{{"author.name", "Ann"}}, "author.name = \"Ann\"\n"},
      {{{"b", ""}, {"a", "x"}, {"B", "y"}}, "B = \"y\"\na = \"x\"\nb = \"\"\n"},
      // No escape syntax: quotes and "#" are written as they are.
      {{{"k", "say \"hi\" # not a comment"}}, "k = \"say \"hi\" # not a comment\"\n"},
      // A line break would end the entry and let the rest pose as another key.
      {{{"remote.origin.url", "x\ncore.sign = none"}}, "remote.origin.url = \"x core.sign = none\"\n"},
      {{{"a\r\nb", "v"}}, "a  b = \"v\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::format(c.entries), c.text);
}

}  // namespace
}  // namespace vek
