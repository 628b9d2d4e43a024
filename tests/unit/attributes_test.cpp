/*
 * Checks how the rules in .vekattributes files settle the attributes of a path. The load helper
 * turns path and text pairs into files and hands them to load_attribute_files, and for_path then
 * applies the matching rules over the defaults. Rules from deeper directories come after those
 * from shallower ones, and lines keep their order within a file, so a later match overrides an
 * earlier one attribute by attribute. A file's patterns reach only paths under its own directory.
 */
#include "core/worktree/attributes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vek {
namespace {

using Files = std::vector<std::pair<std::string, Bytes>>;

// The file list is gone when this returns, so the rules may not refer to its text.
AttributeRules load(std::initializer_list<std::pair<const char*, const char*>> files) {
  Files f;
  for (auto& [p, c] : files) f.emplace_back(p, to_bytes(c));
  return repo::load_attribute_files(f);
}

TEST(Attributes, DefaultsWithoutFiles) {
  Attributes a = Attributes::for_path(load({}), "any/path");
  EXPECT_FALSE(a.nocompress);
  EXPECT_FALSE(a.lockable);
  EXPECT_EQ(a.binary, Attributes::Undecided);
  EXPECT_EQ(a.eol, Attributes::Unset);
}

// For assets/x.png the root's binary applies first and the assets file's text then replaces it. A
// pattern without a slash matches at any depth, as other/y.png shows. The a.txt line takes back
// what *.txt gave, for that one name.
TEST(Attributes, DeeperFilesAndLaterLinesWin) {
  // Given in the "wrong" order: loading sorts by depth, then path.
  auto rules = load({{"assets/.vekattributes", "*.png text\n"},
                     {".vekattributes", "*.png binary\n*.txt lockable\na.txt -lockable\n"}});
  EXPECT_EQ(Attributes::for_path(rules, "assets/x.png").binary, Attributes::Text);
  EXPECT_EQ(Attributes::for_path(rules, "x.png").binary, Attributes::IsBinary);
  EXPECT_EQ(Attributes::for_path(rules, "other/y.png").binary, Attributes::IsBinary);
  EXPECT_FALSE(Attributes::for_path(rules, "a.txt").lockable);
  EXPECT_TRUE(Attributes::for_path(rules, "b.txt").lockable);
}

// The second entry replaces the first as a whole: its "* binary" is not merged in, so binary stays
// undecided. The last path component must be exactly .vekattributes; the two other names are
// ignored though their rules match everything.
TEST(Attributes, LaterEntryForTheSamePathReplacesEarlier) {
  Files f{{".vekattributes", to_bytes("* binary")}, {".vekattributes", to_bytes("* nocompress")},
          {"not-attributes", to_bytes("* lockable")}, {"x.vekattributes", to_bytes("* lockable")}};
  Attributes a = Attributes::for_path(repo::load_attribute_files(f), "p");
  EXPECT_EQ(a.binary, Attributes::Undecided);
  EXPECT_TRUE(a.nocompress);
  EXPECT_FALSE(a.lockable);
}

TEST(Attributes, AnchoringAndCrossingStars) {
  auto rules = load({{".vekattributes", "/build/* nocompress\nbuild/ lockable\n"},
                     {"docs/.vekattributes", "*.md text\n"}});
  EXPECT_TRUE(Attributes::for_path(rules, "build/a").nocompress);
  EXPECT_TRUE(Attributes::for_path(rules, "build/sub/b").nocompress);
  EXPECT_FALSE(Attributes::for_path(rules, "src/build/a").nocompress);
  EXPECT_FALSE(Attributes::for_path(rules, "build/a").lockable);  // "build/" matches no file
  EXPECT_EQ(Attributes::for_path(rules, "README.md").binary, Attributes::Undecided);
  EXPECT_EQ(Attributes::for_path(rules, "docs/a.md").binary, Attributes::Text);
  EXPECT_EQ(Attributes::for_path(rules, "docs/x/b.md").binary, Attributes::Text);
}

// Read as a glob, "a*" would also cover ab, "{c,d}" would cover c, and "[b" would be an unclosed
// bracket. The leading slash in "/x" is still relative to the directory named "a*".
TEST(Attributes, DirectoryNamesAreLiteral) {
  // Glob characters in a directory's name scope its file to that directory alone.
  auto rules = load({{"a*/.vekattributes", "*.txt binary\n/x lockable\n"},
                     {"[b/.vekattributes", "*.txt nocompress\n"},
                     {"{c,d}/.vekattributes", "*.txt text\n"}});
  EXPECT_EQ(Attributes::for_path(rules, "a*/f.txt").binary, Attributes::IsBinary);
  EXPECT_TRUE(Attributes::for_path(rules, "a*/x").lockable);
  EXPECT_EQ(Attributes::for_path(rules, "ab/f.txt").binary, Attributes::Undecided);
  EXPECT_FALSE(Attributes::for_path(rules, "ab/x").lockable);
  EXPECT_TRUE(Attributes::for_path(rules, "[b/f.txt").nocompress);
  EXPECT_FALSE(Attributes::for_path(rules, "b/f.txt").nocompress);
  EXPECT_EQ(Attributes::for_path(rules, "{c,d}/f.txt").binary, Attributes::Text);
  EXPECT_EQ(Attributes::for_path(rules, "c/f.txt").binary, Attributes::Undecided);
}

// Words apply from left to right to the single pattern p. "-binary" settles the file as text
// instead of returning it to undecided, while "-eol" and "-lockable" go back to the default. Words
// and values are case-sensitive, and an unknown or ill-formed word changes nothing.
TEST(Attributes, WordTable) {
  struct Case {
    const char* words;
    Attributes want;
  };
  const Attributes def;
  // Starts from the defaults and applies one change; since whole values are compared, a word that
  // also touched another attribute would fail.
  auto with = [](auto f) {
    Attributes a;
    f(a);
    return a;
  };
  const Case cases[] = {
      {"text", with([](Attributes& a) { a.binary = Attributes::Text; })},
      {"binary", with([](Attributes& a) { a.binary = Attributes::IsBinary; })},
      {"binary -binary", with([](Attributes& a) { a.binary = Attributes::Text; })},
      {"eol=lf", with([](Attributes& a) { a.eol = Attributes::Lf; })},
      {"eol=crlf", with([](Attributes& a) { a.eol = Attributes::Crlf; })},
      {"eol=crlf -eol", def},
      {"eol=CRLF", def},
      {"eol", def},
      {"eol=", def},
      {"lockable", with([](Attributes& a) { a.lockable = true; })},
      {"lockable -lockable", def},
      {"nocompress", with([](Attributes& a) { a.nocompress = true; })},
      {"nocompress=", def},  // a value where none belongs
      {"text=yes", def},
      {"Binary -text", def},
      {"lockable=x=y", def},
  };
  for (const Case& c : cases) {
    // The joined string is a temporary that lives until the end of this statement, long enough
    // because load copies it.
    auto rules = load({{".vekattributes", (std::string("p ") + c.words).c_str()}});
    EXPECT_EQ(Attributes::for_path(rules, "p"), c.want) << c.words;
  }
}

// A '#' opens a comment only at the start of a line; in "x # binary" it is just an unknown word,
// and binary still counts. An invalid pattern does not stop the lines after it from being read.
TEST(Attributes, CommentsBadLinesAndBadBytes) {
  auto rules = load({{".vekattributes",
                      "# *.c binary\n"
                      "x # binary\n"
                      "[ lockable\n"
                      "y\xff\xfe  nocompress\r\n"
                      "\t  z \xe2\x80\x83 lockable   \n"  // an em space between words
                      "w"}});                            // a pattern without words
  EXPECT_EQ(Attributes::for_path(rules, "a.c").binary, Attributes::Undecided);
  EXPECT_EQ(Attributes::for_path(rules, "d/x").binary, Attributes::IsBinary);
  EXPECT_FALSE(Attributes::for_path(rules, "[").lockable);
  // Each invalid UTF-8 byte becomes one U+FFFD (ef bf bd), so ff fe turns into two of them. The
  // carriage return before the newline does not spoil the last word.
  EXPECT_TRUE(Attributes::for_path(rules, "y\xef\xbf\xbd\xef\xbf\xbd").nocompress);
  EXPECT_TRUE(Attributes::for_path(rules, "z").lockable);
  // Six lines leave four rules: two of them add none.
  EXPECT_EQ(rules.rules.size(), 4u);
}

// The name is matched whole, case included, and either is the entire path or follows a slash.
TEST(Attributes, AttributeFileNames) {
  EXPECT_TRUE(repo::is_attribute_file(".vekattributes"));
  EXPECT_TRUE(repo::is_attribute_file("a/.vekattributes"));
  EXPECT_FALSE(repo::is_attribute_file("a.vekattributes"));
  EXPECT_FALSE(repo::is_attribute_file("/.vekattributesx"));
  EXPECT_FALSE(repo::is_attribute_file(".VEKATTRIBUTES"));
  std::vector<std::string> paths{".vekattributes", "a/.vekattributes", "b", "c/.vekattributes"};
  EXPECT_EQ(repo::count_attribute_files(paths), 3u);
}

}  // namespace
}  // namespace vek
