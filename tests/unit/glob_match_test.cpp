/*
 * Exercises a matcher in which `*` is the only special character: it takes any run of characters,
 * slashes included, while `?` and brackets stand for themselves. The pattern must cover the whole
 * name, in the same case. A table holds the small cases, and a long pattern on a long name guards
 * the running time.
 */
#include "core/attest/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vek {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // Some rows catch a star that settles too early: in `*aab` on `aaab` it has to take one `a`, not
  // none. `ab*ba` fails on `aba` because its two ends may not share the `b`.
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"", "", true},
      {"", "a", false},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "mainx", false},
      {"release/*", "release/", true},
      {"release/*", "release/1.0", true},
      {"release/*", "release/a/b", true},
      {"release/*", "releases/1", false},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "abx", false},
      {"a*b", "a", false},
      {"?", "?", true},
      {"?", "x", false},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"**", "", true},
      {"a**b", "ab", true},
      {"*a*a*", "aa", true},
      {"*a*a*", "a", false},
      {"*ab*ab", "xabyab", true},
      {"*aab", "aaab", true},
      {"*abc*abd", "abcabdabcabd", true},
      {"x*y*z", "xyz", true},
      {"x*y*z", "xzy", false},
      {"ab*ba", "aba", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rewrite::glob_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(GlobMatch, HostilePatternStaysFast) {
  // A backtracking matcher needs time exponential in the stars here; this one is linear.
  std::string pattern;
  for (int i = 0; i < 2000; ++i) pattern += "a*";
  pattern += "b";
  const std::string name(100000, 'a');
  EXPECT_FALSE(rewrite::glob_match(pattern, name));
  EXPECT_TRUE(rewrite::glob_match(pattern, name + "b"));
}

}  // namespace
}  // namespace vek
