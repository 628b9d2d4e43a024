/*
 * Exercises compiled globs in two dialects, which differ in whether a wildcard or class may match
 * a slash and whether braces list alternatives. One table runs each pattern through both; the
 * other tests cover patterns refused at compile time, paths that are not valid UTF-8, and patterns
 * built to make matching slow.
 */
#include "core/util/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vek::glob {
namespace {

struct Case {
  const char* pattern;
  const char* path;
  bool component;  // expected in the Component dialect
  bool crossing;   // expected in the Crossing dialect
};

TEST(Glob, MatchesByDialect) {
  const Case cases[] = {
      {"*.txt", "a.txt", true, true},
      {"*.txt", "d/a.txt", false, true},
      {"a?c", "abc", true, true},
      {"a?c", "a/c", false, true},
      {"a*", "a/b", false, true},
      {"**", "a/b/c", true, true},
      {"**/x", "x", true, true},
      {"**/x", "a/b/x", true, true},
      {"**/x", "ax", false, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "ab", false, false},
      {"a/**", "a/x/y", true, true},
      {"a/**", "a", false, false},
      {"a**b", "axyb", true, true},
      {"a**b", "ax/yb", false, true},
      {"[abc]x", "bx", true, true},
      {"[!abc]x", "bx", false, false},
      {"[^abc]x", "dx", true, true},
      {"[a-c]", "b", true, true},
      {"[]]", "]", true, true},
      {"[!/]", "/", false, false},
      {"[/]", "/", false, true},
      {"\\*", "*", true, true},
      {"\\*", "a", false, false},
      {"{a,b}.c", "b.c", false, true},
      {"{a,b}.c", "{a,b}.c", true, false},
      {"x{a,{b,c}}y", "xcy", false, true},
      {"x{a,}y", "xy", false, true},
      {"é?", "éü", true, true},
      {"Case", "case", false, false},
      {"", "", true, true},
      {"", "a", false, false},
  };
  for (const Case& c : cases) {
    auto comp = Glob::compile(c.pattern, Dialect::Component);
    auto cross = Glob::compile(c.pattern, Dialect::Crossing);
    ASSERT_TRUE(comp && cross) << c.pattern;
    EXPECT_EQ(comp->matches(c.path), c.component) << c.pattern << " ~ " << c.path << " (component)";
    EXPECT_EQ(cross->matches(c.path), c.crossing) << c.pattern << " ~ " << c.path << " (crossing)";
  }
}

TEST(Glob, RefusesBrokenPatterns) {
  // A class left open, or a backslash with nothing after it to escape, is refused in both
  // dialects.
  for (const char* p : {"[", "[a", "a\\", "[\\"}) {
    EXPECT_FALSE(Glob::compile(p, Dialect::Component)) << p;
    EXPECT_FALSE(Glob::compile(p, Dialect::Crossing)) << p;
  }
  EXPECT_FALSE(Glob::compile("{a,b", Dialect::Crossing));
  EXPECT_TRUE(Glob::compile("{a,b", Dialect::Component));  // braces are plain there
}

TEST(Glob, InvalidUtf8PathIsReadAsReplacement) {
  auto g = Glob::compile("a?b", Dialect::Component);
  ASSERT_TRUE(g);
  // The literal is split because "b" is a hex digit and would be read as part of the escape. The
  // stray byte counts as one character, U+FFFD, so `?` takes it, and the same character written
  // out in a pattern matches it too.
  EXPECT_TRUE(g->matches("a\xff" "b"));
  auto lit = Glob::compile("a\xef\xbf\xbd", Dialect::Component);
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->matches("a\xff"));
}

TEST(Glob, HostileStarsMatchInLinearTime) {
  // A pattern that makes a backtracking matcher take exponential time.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "a*";
  pattern += "b";
  std::string path(4000, 'a');
  for (auto d : {Dialect::Component, Dialect::Crossing}) {
    auto g = Glob::compile(pattern, d);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->matches(path));
    EXPECT_TRUE(g->matches(path + "b"));
  }
  // Thirty groups of one or two letters can spell the sixty in the path, but in 2^30 combinations
  // if each were tried; only the final "b" is missing.
  std::string braces;
  for (int i = 0; i < 30; ++i) braces += "{a,aa}";
  auto g = Glob::compile(braces + "b", Dialect::Crossing);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(std::string(60, 'a')));
}

}  // namespace
}  // namespace vek::glob
