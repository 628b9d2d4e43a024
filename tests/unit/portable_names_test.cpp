/*
 * Checks the rules that decide whether paths can be checked out on other file systems, and which
 * URLs count as loopback. name_problem judges a single path, case_collisions compares a set of
 * paths, and problems applies either or both according to the flags and turns the results into
 * messages. The messages are compared word for word, so changing a text in the code means changing
 * it here too.
 */
#include "core/portable/names.hpp"

#include <gtest/gtest.h>

namespace vek {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

const std::string kBadChar = "contains a character Windows does not allow in names";
const std::string kTrailing = "a name ending in a dot or space cannot be created on Windows";
const std::string kReserved = "a reserved device name on Windows";

TEST(PortableNames, WindowsRulesFirstFailingComponentWins) {
  // Within a component the order is bad character, trailing dot or space, then device name, which
  // is why "nul." reports its dot. The device name is compared without case and up to the first
  // dot: "com9.tar.gz" is reserved, while "COM10" and "auxiliary" are not. The explicit length of
  // 4 keeps the zero byte in the string, which would otherwise end at "nul".
  struct Case {
    std::string path;
    std::optional<std::string> problem;
  } cases[] = {
      {"ok/file.txt", std::nullopt},
      {"aux", kReserved},
      {"src/Aux.c", kReserved},
      {"dir/LPT1", kReserved},
      {"com9.tar.gz", kReserved},
      {"con.txt", kReserved},
      {"Lpt3.log", kReserved},
      {"PRN", kReserved},
      {"nUl.x", kReserved},
      {"COM10", std::nullopt},
      {"COM0", std::nullopt},
      {"LPT0", std::nullopt},
      {"auxiliary", std::nullopt},
      {"console", std::nullopt},
      {".con", std::nullopt},  // the text before the first dot is empty
      {"nul.", kTrailing},     // trailing dot, checked before device names
      {"a/.", kTrailing},
      {"dir /x", kTrailing},
      {"what?", kBadChar},
      {"tab\there", kBadChar},
      {"a:b/c", kBadChar},
      {"ok/a:b", kBadChar},
      {"x\"y", kBadChar},
      {"star*", kBadChar},
      {"less<", kBadChar},
      {"more>", kBadChar},
      {"back\\slash", kBadChar},
      {"pi|pe", kBadChar},
      {std::string("nul\0", 4), kBadChar},
      {"a:b./con", kBadChar},  // the first component fails, on its first rule
      {"con/a?", kReserved},   // components are checked in order
      {"", std::nullopt},
      {"a//b", std::nullopt},  // empty components pass
      {"caf\xc3\xa9/\xe2\x82\xac", std::nullopt},
      {"\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = portable::name_problem(c.path);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.problem) << c.path;
  }
}

TEST(PortableNames, CaseCollisions) {
  // A collision is reported at the component where the spellings differ, so "Docs/a" and "docs/b"
  // give the two directories and not the files. The spelling that sorts first by bytes is paired
  // with each of the others: three spellings give two pairs, and a repeated identical path gives
  // none.
  struct Case {
    Texts paths;
    Pairs pairs;
  } cases[] = {
      {{"readme", "README"}, {{"README", "readme"}}},
      {{"Docs/a", "docs/b"}, {{"Docs", "docs"}}},
      {{"a/File", "a/file", "a/FILE"}, {{"a/FILE", "a/File"}, {"a/FILE", "a/file"}}},
      {{"same", "same"}, {}},
      {{"a/b", "a/c", "A"}, {{"A", "a"}}},  // a file and a directory of one name
      {{}, {}},
      // Full Unicode lower case, not only ASCII.
      {{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, {{"\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}}},
      {{"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"},
       {{"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", "\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"}}},
      // Bytes that are not UTF-8 still collide on ASCII letters, and only there.
      {{"X\xff", "x\xff", "x\xfe"}, {{"X\xff", "x\xff"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(portable::case_collisions(std::span<const std::string>(c.paths)), c.pairs);
  EXPECT_EQ(portable::lower_case("\xc4\xb0"), "i\xcc\x87");  // full mapping: İ gives two code points
  EXPECT_EQ(portable::lower_case("MiXeD"), "mixed");
}

TEST(PortableNames, ProblemsFollowTheFlags) {
  Texts paths = {"README", "bad/con", "readme", "ok/file"};
  FileSystemFlags none = FileSystemFlags::repository_default();
  EXPECT_FALSE(none.case_insensitive || none.windows_names);
  EXPECT_TRUE(none.exec_bits && none.symlinks);
  EXPECT_EQ(portable::problems(none, paths), Texts{});

  // With only the Windows names switched on, README and readme are in the same list but are not
  // reported.
  FileSystemFlags windows;
  windows.windows_names = true;
  EXPECT_EQ(portable::problems(windows, paths), Texts{"bad/con: a reserved device name on Windows"});

  FileSystemFlags both = FileSystemFlags::portability_check();
  EXPECT_FALSE(both.exec_bits || both.symlinks);
  // Collisions come before name problems, whatever the order of the paths.
  EXPECT_EQ(portable::problems(both, paths),
            (Texts{"README and readme differ only in case; one will hide the other",
                   "bad/con: a reserved device name on Windows"}));

  // Only the keys of the map are paths; the values do not show in the messages.
  std::map<std::string, int> owned = {{"Z", 1}, {"z", 2}, {"a?", 3}};
  EXPECT_EQ(portable::problems_owned(both, owned),
            (Texts{"Z and z differ only in case; one will hide the other",
                   "a?: contains a character Windows does not allow in names"}));
}

TEST(PortableNames, LoopbackUrls) {
  struct Case {
    std::string_view url;
    bool loopback;
  } cases[] = {
      {"http://localhost:8890/repo", true},
      {"https://localhost", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1/x", true},
      {"http://[::1]:8890", true},
      {"http://localhost.example.com/repo", false},
      {"http://LOCALHOST:8890", false},
      {"http://127.0.0.10", false},
      {"http://user@localhost/", false},
      {"localhost:8890", false},
      {"", false},
      {"file:///localhost", false},
      {"ssh://a://localhost", false},  // only the first "://" counts
  };
  for (const auto& c : cases) EXPECT_EQ(portable::is_loopback_url(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace vek
