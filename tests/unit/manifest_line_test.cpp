// One path's manifest line found by bisecting the text, held to the whole parsed manifest.
#include <gtest/gtest.h>

#include <fstream>

#include "core/fs/fs.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_line.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek::testing {
namespace {

const std::string kHeaders = "# conflicted=0\n# uncommitted=0\n# written=1797338084137237142\n";

// A manifest as written: its headers, then one line per path in path order; each entry its own
// size, so that a line found for the wrong path shows.
std::string manifest_of(std::vector<std::string> paths, bool headers = true) {
  // Bisecting depends on this order. Strings compare as unsigned bytes, so "A" sorts before "a",
  // and names starting with \xc3 sort after "~x".
  std::sort(paths.begin(), paths.end());
  std::string text = headers ? kHeaders : "";
  // The fields vary with the sorted position. Entry 1 has size 101, a digest of "b"s and a content
  // hash, and is not executable; entry 0 has size 100, no content hash, and is executable.
  for (std::size_t i = 0; i < paths.size(); ++i)
    text += Manifest::format_entry(paths[i], 100 + i, 1797338084152418424 + i, std::string(64, 'a' + i % 6), std::nullopt,
                                   i % 2 ? std::optional<std::string>(std::string(64, 'c')) : std::nullopt, i % 3 == 0);
  return text;
}


// Asks both forms of the lookup, over a text in memory and over an open file, and requires the
// same line from each. That line, parsed alone, must give one entry equal to the one in the whole
// manifest.
TEST(ManifestLine, EveryPathFindsTheLineTheWholeManifestGivesIt) {
  const std::vector<std::string> many = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) out.push_back("dir" + std::to_string(i % 7) + "/file-" + std::to_string(i) + ".c");
    return out;
  }();
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<std::string> odd{"a", "a b", "a.txt", "a/b", "a/b/c", "b", "z", "\xc3\xa9t\xc3\xa9.txt", "~x", "A"};
  // Without the final line feed, the last entry is ended only by the end of the text.
  std::string unended = manifest_of(odd);
  unended.pop_back();
  const Case cases[] = {
      {"odd names", manifest_of(odd)},
      {"no headers", manifest_of(odd, false)},
      {"no line feed at the end", unended},
      {"one entry", manifest_of({"only"})},
      {"many entries over several blocks", manifest_of(many)},
  };
  // Near misses that a sloppy comparison would accept: "a.tx" begins "a.txt", "a/b/" begins
  // "a/b/c", and "dir3/file-3." lacks only its last letter. Others fall before the first path or
  // after the last.
  const std::string absent[] = {"", "0", "a/", "a/b/", "aa", "a.tx", "zz", "~", "dir3/file-3.", "dir9/file-1.c"};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading.
    std::ofstream(dir / "manifest", std::ios::binary) << c.text;
    auto file = fs::posix().open_read(dir / "manifest");
    ASSERT_TRUE(file.has_value());
    const Manifest whole = Manifest::parse(std::string_view(c.text));
    // Without this, a manifest that parsed to nothing would pass the loop below unchecked.
    ASSERT_GT(whole.entries().size(), 0u);
    for (const auto& [path, want] : whole.entries()) {
      SCOPED_TRACE(std::string(path));
      const auto line = find_manifest_line(c.text, path);
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(find_manifest_line(**file, path), line);
      Manifest one = Manifest::parse(std::string_view(*line));
      ASSERT_EQ(one.entries().size(), 1u);
      const ManifestEntry* got = one.find(path);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, want);
    }
    for (const std::string& path : absent) {
      SCOPED_TRACE(path);
      // Confirms first that the probe really is absent from this case's manifest.
      EXPECT_EQ(whole.find(path), nullptr);
      EXPECT_EQ(find_manifest_line(c.text, path), std::nullopt);
      EXPECT_EQ(find_manifest_line(**file, path), std::nullopt);
    }
  }
}

// Whatever does not look as written proves nothing: the line is not found.
TEST(ManifestLine, TwoLinesForAPathOrALineWithoutFieldsProveNothing) {
  const std::string text = manifest_of({"a", "b", "c", "d", "e"});
  auto line_of = [&](std::string_view path) {
    // The path is the last field, so the tab before it and the line feed after it keep "a" from
    // matching inside a longer path. The path must be in the text.
    const std::size_t at = text.find("\t" + std::string(path) + "\n");
    // Starts after the previous line feed and runs through the line's own one: tab, path and line
    // feed end at + path.size() + 2.
    return text.substr(text.rfind('\n', at) + 1, at + path.size() + 2 - (text.rfind('\n', at) + 1));
  };
  struct Case {
    const char* name;
    std::string text, path;
  };
  // Each repeated or damaged line sits directly beside the line asked for. A repeated "e" goes at
  // the end and a repeated "a" right after the headers, so the order by path still holds.
  const Case cases[] = {
      {"the line again after it", text + line_of("e"), "e"},
      {"the line again before it", kHeaders + line_of("a") + text.substr(kHeaders.size()), "a"},
      {"a neighbour without fields", kHeaders + line_of("a") + "junk\n" + line_of("c"), "c"},
      {"headers only", kHeaders, "a"},
      {"empty", "", "a"},
      {"a header without a line feed", "# written=1", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_manifest_line(c.text, c.path), std::nullopt);
  }
  // The same text without the fault serves.
  EXPECT_EQ(find_manifest_line(text, "e"), line_of("e"));
  EXPECT_EQ(find_manifest_line(text, "a"), line_of("a"));
  // The same lines as in the junk case but without the junk, so that neighbour alone made the
  // lookup give nothing.
  EXPECT_EQ(find_manifest_line(kHeaders + line_of("a") + line_of("c"), "c"), line_of("c"));
}

}  // namespace
}  // namespace vek::testing
