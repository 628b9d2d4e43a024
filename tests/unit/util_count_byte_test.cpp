// The byte count that sizes line tables and manifest rows: many bytes at a time, it must give
// the plain count for every length, alignment and byte value, the high ones included, and
// across the blocks after which its per-lane counts are summed.
#include "core/util/count_byte.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vek::util {
namespace {

std::size_t plain(std::string_view text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

TEST(CountByte, AgreesWithThePlainCountOverLengthsOffsetsAndByteValues) {
  // Every byte value in a text of every value, so that each one sits beside each other one.
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int v = 0; v < 256; ++v) all += static_cast<char>((v * 37 + round * 11) & 0xFF);
  // Longer than the 4,080 bytes after which the counts are summed, and each count at its most.
  std::string long_text;
  for (int round = 0; long_text.size() < 10000; ++round) long_text += round % 3 == 0 ? all : std::string(300, '\n');
  struct Case {
    std::string text;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"", "empty"},
      {"\n", "one line feed"},
      {"abc\n", "shorter than a word"},
      {"abcdefg\n", "a word, ending in the byte"},
      {"\nbcdefgh\n", "a word and one more"},
      {std::string(64, '\n'), "nothing else"},
      {std::string(63, '\x8a'), "the byte with its top bit set, never the line feed"},
      {"line one\nline two\r\nthird line, longer than the others\n\xff\xfe\x8a\x0a\x00\x0a", "lines and high bytes"},
      {all, "every byte value"},
      {long_text, "longer than a block of sums"},
      {std::string(9000, '\n'), "a long run of the byte alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t from = 0; from < std::min<std::size_t>(9, c.text.size() + 1); ++from) {
      const std::string_view text = std::string_view(c.text).substr(from);
      for (const char byte : {'\n', '\t', '\0', '\x8a', '\xff', '\x7f', '\x80'})
        EXPECT_EQ(count_byte(text, byte), plain(text, byte)) << "from " << from << ", byte " << int(static_cast<unsigned char>(byte));
    }
  }
}

}  // namespace
}  // namespace vek::util
