/*
 * Checks parse_line_range on a table of -L arguments: each is either split into start, end and
 * path or refused with one message that quotes the argument.
 */
#include <gtest/gtest.h>

#include "cli/line_range.hpp"

namespace vek::cli {
namespace {

// Spaces around the numbers and a leading "+" are accepted, as " 3 , +7 :a" shows, but a sign
// without digits, a minus or an overflowing number is refused.
TEST(LineRangeArg, ParsesAndRefuses) {
  struct Case {
    std::string arg;
    std::optional<LineRange> want;
  } cases[] = {
      {"10,24:src/lib.rs", LineRange{10, 24, "src/lib.rs"}},
      {" 3 , +7 :a", LineRange{3, 7, "a"}},
      {"1,2:dir/a:b", LineRange{1, 2, "dir/a:b"}},  // only the first ":" splits
      {"0,0:", LineRange{0, 0, ""}},                // range checks come later, with the file
      {"1,2", std::nullopt},
      {"12:a", std::nullopt},
      {",2:a", std::nullopt},
      {"1,:a", std::nullopt},
      {"+,2:a", std::nullopt},
      {"-1,2:a", std::nullopt},
      {"1x,2:a", std::nullopt},
      {"1,99999999999999999999999:a", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_line_range(c.arg);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.arg;
      EXPECT_EQ(*got, *c.want) << c.arg;
    } else {
      ASSERT_FALSE(got.has_value()) << c.arg;
      // The argument is quoted unchanged, whatever part of it was wrong.
      EXPECT_EQ(got.error(), "-L " + c.arg + ": expected START,END:PATH, as 10,24:src/lib.rs");
    }
  }
}

}  // namespace
}  // namespace vek::cli
