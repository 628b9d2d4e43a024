/*
 * Checks how line tables are built, from one text cut at its newlines or from slices taken as they
 * are, and what they then report. Cutting a text gives a well-formed table, whereas slices may
 * break that form and must be reported when they do. The remaining tests cover encoded sizes and
 * references to single lines.
 */
#include "core/lines/lines.hpp"

#include <gtest/gtest.h>

namespace vek {
namespace {

std::vector<std::string> all(const Lines& l) {
  std::vector<std::string> out;
  for (size_t i = 0; i < l.len(); ++i) out.emplace_back(as_text(l.line(i)));
  return out;
}

TEST(Lines, SplitsAfterEachNewline) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"\n", {"\n"}},
      {"a\n\nb", {"a\n", "\n", "b"}},
      {"x\r\ny", {"x\r\n", "y"}},
  };
  for (const auto& c : cases) {
    Lines l = Lines::from_bytes(as_bytes(c.text));
    EXPECT_EQ(all(l), c.lines) << c.text;
    EXPECT_TRUE(l.is_well_formed()) << c.text;
    // The lines span the whole text, the last one included whether or not it ends a line.
    EXPECT_EQ(l.byte_len(), c.text.size()) << c.text;
  }
}

// Slices are neither cut nor merged, so "a\nb" remains one line. Such a table is not well formed
// if a newline lies inside a line or if a line before the last lacks one. Only the last line may
// go without.
TEST(Lines, FromSlicesKeepsOneLinePerSlice) {
  std::vector<Bytes> two = {to_bytes("x"), to_bytes("")};
  Lines l = Lines::from_slices(two);
  EXPECT_EQ(all(l), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(l.byte_len(), 1u);
  EXPECT_FALSE(l.is_well_formed());
  std::vector<Bytes> inner = {to_bytes("a\nb")};
  EXPECT_EQ(Lines::from_slices(inner).len(), 1u);
  EXPECT_FALSE(Lines::from_slices(inner).is_well_formed());
  std::vector<Bytes> no_nl_first = {to_bytes("a"), to_bytes("b\n")};
  EXPECT_FALSE(Lines::from_slices(no_nl_first).is_well_formed());
  std::vector<Bytes> ok = {to_bytes("a\n"), to_bytes("b")};
  EXPECT_TRUE(Lines::from_slices(ok).is_well_formed());
}

// A CBOR byte string has a one-byte head up to length 23, two bytes up to 255 and three from 256.
// Hence 23 + 1 = 24, 24 + 2 = 26, 255 + 2 = 257 and 256 + 3 = 259. The line ranges are half-open.
TEST(Lines, EncodedLenCountsCborHeads) {
  std::vector<Bytes> ls = {Bytes(23, 'a'), Bytes(24, 'a'), Bytes(255, 'a'), Bytes(256, 'a')};
  Lines l = Lines::from_slices(ls);
  EXPECT_EQ(l.encoded_len(0, 1), 24u);
  EXPECT_EQ(l.encoded_len(1, 2), 26u);
  EXPECT_EQ(l.encoded_len(2, 3), 257u);
  EXPECT_EQ(l.encoded_len(3, 4), 259u);
  EXPECT_EQ(l.encoded_len(0, 4), 24u + 26 + 257 + 259);
  EXPECT_EQ(l.copy_lines(1, 3).size(), 2u);
}

TEST(Lines, LineRefSharesTheTable) {
  Lines l = Lines::from_bytes(as_bytes("one\ntwo\n"));
  LineRef r{l, 1};
  EXPECT_EQ(as_text(r.text()), "two\n");
  EXPECT_TRUE(r.lines.same_table(l));
  // Two lines have indices 0 and 1, so 2 is the first one outside. The death test runs the
  // statement in a child process, so the abort does not end the test run.
  EXPECT_DEATH((void)LineRef({l, 2}).text(), "line index out of range");
}

}  // namespace
}  // namespace vek
