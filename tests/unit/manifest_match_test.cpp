// The streamed unchanged test of a manifest write agrees with the plain definition: the old
// text without its written lines, each line ended by "\n", is exactly what was fed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_match.hpp"
#include "core/fs/fs.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::TempDir;

// Builds n well-formed entry lines whose fields all follow from the index: i = 14 gives path
// dir1/file-14, size 14, time 98, a digest of 64 'c's and no executable flag.
std::string entries_of(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += Manifest::format_entry("dir" + std::to_string(i % 13) + "/file-" + std::to_string(i), i, u128{i} * 7,
                                  std::string(64, 'a' + static_cast<char>(i % 6)), std::nullopt, std::nullopt, i % 2);
  return out;
}

TEST(ManifestTextMatch, AgreesWithLinesWithoutWrittenFedInAnyStretches) {
  const std::string header = "# conflicted=0\n# uncommitted=1\n";
  const std::string small = entries_of(3);
  // Past the one-MiB block the old file is read in, so that lines straddle a block's end.
  const std::string large = entries_of(20000);
  auto crlf = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  struct Case {
    const char* name;
    std::string old_text;
    std::string fed;
    std::optional<u128> written;  // when the same
  };
  // An empty last field covers two outcomes. "no final line feed" and "nothing fed" do match, but
  // their old text holds no written line; the other rows with {} differ from what is fed. Where
  // several written lines occur the last one counts, so 7 is wanted and not the junk x.
  const std::vector<Case> cases = {
      {"as written", header + "# written=5\n" + small, header + small, 5},
      {"large", header + "# written=6\n" + large, header + large, 6},
      {"written line last, a junk one first", "# written=x\n" + header + large + "# written=7\n", header + large, 7},
      {"crlf", crlf(header + "# written=5\n" + small), header + small, 5},
      {"no final line feed", header + small.substr(0, small.size() - 1), header + small, {}},
      {"old cut short", header + large.substr(0, large.size() / 2), header + large, {}},
      {"old longer", header + large + "x\n", header + large, {}},
      {"an empty line more", header + small + "\n", header + small, {}},
      {"one byte differs far in", header + large, header + large.substr(0, 1 << 20) + "Z" + large.substr((1 << 20) + 1), {}},
      {"nothing fed", "", "", {}},
      {"only written lines", "# written=1\n", "", 1},
  };
  TempDir dir;
  fs::FileSystem& fs = fs::posix();
  for (const Case& c : cases) {
    const auto path = dir.path() / "manifest";
    testing::write(path, c.old_text);
    // The verdict comes from the plain definition, not from the table, so a new row needs only its
    // texts and its written time.
    const bool expected = Manifest::lines_without_written(c.old_text) == c.fed;
    // The last length feeds everything in one call, and its + 1 keeps the step above zero when
    // nothing is fed; a zero step would be no stretch at all.
    for (std::size_t stretch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.fed.size() + 1}) {
      // The large texts run to about two million bytes, which would mean as many feed calls per
      // case.
      if (stretch == 1 && c.fed.size() > 100000) continue;
      SCOPED_TRACE(std::string(c.name) + ", stretches of " + std::to_string(stretch));
      // Each stretch length needs a fresh matcher, since a match is judged over everything fed to
      // it.
      auto match = ManifestTextMatch::open(fs, path);
      ASSERT_TRUE(match.has_value());
      for (std::size_t at = 0; at < c.fed.size(); at += stretch) match->feed(std::string_view(c.fed).substr(at, stretch));
      EXPECT_EQ(match->same(), expected);
      if (expected) {
        EXPECT_EQ(match->written(), c.written);
      }
    }
  }
  // A missing file gives no matcher, unlike the empty file of "nothing fed", which opens and
  // matches.
  EXPECT_FALSE(ManifestTextMatch::open(fs, dir.path() / "absent").has_value());
}

}  // namespace
}  // namespace vek
