// The scan's form of a manifest answers every question the scan asks as the parsed manifest
// would: same paths, same last line of each path, same flags and written time; a digest or a
// graph key held as a hash exactly when its text spells one in lowercase.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worktree/manifest.hpp"
#include "core/worktree/scan_manifest.hpp"

namespace vek {
namespace {

// Out of order, a path repeated far apart, header lines in the middle and at the end, junk
// lines, and digests, keys and content hashes in every spelling.
std::string odd_manifest_text(std::size_t n) {
  const std::string lower(64, 'a'), upper(64, 'A'), short_hex(63, 'b');
  const std::string keys[] = {std::string(64, 'c'), upper, short_hex, "-"};
  const std::string digests[] = {lower, upper, short_hex, "not a digest", ""};
  std::string text = "# conflicted=0\n# uncommitted=1\n# written=5\n";
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i * 7919) % n;  // a permutation: out of order
    const std::string path = "dir" + std::to_string(k % 97) + "/file-" + std::to_string(k) + ".txt";
    text += std::to_string(k) + "\t" + std::to_string(k * 1000) + "\t" + digests[k % 5] + "\t" +
            (k % 7 == 0 ? std::string(64, 'd') : std::string("-")) + "\t" + keys[k % 4] + "\t" + (k % 3 == 0 ? "x" : "-") +
            "\t" + path + "\n";
    if (i == n / 2) text += "# conflicted=1\nnot an entry\n# written=77\nshort\tline\n";
  }
  text += "999\t999\t" + lower + "\t-\t-\tx\tdir1/file-1.txt\n";  // the last line of a path wins
  text += "# uncommitted=0\n";
  return text;
}

TEST(ScanManifest, AnswersAsTheParsedManifest) {
  // One stretch, and past the size the parse splits into stretches parsed on the pool.
  for (std::size_t n : {std::size_t{50}, std::size_t{30011}}) {
    SCOPED_TRACE(n);
    const std::string text = odd_manifest_text(n);
    const Manifest m = Manifest::parse(text);
    bool valid = false;
    const ScanManifest parsed = ScanManifest::parse(ManifestText(Bytes(text.begin(), text.end())), &valid);
    EXPECT_TRUE(valid);
    const ScanManifest converted = ScanManifest::of(m);
    for (const ScanManifest* s : {&parsed, &converted}) {
      EXPECT_EQ(s->conflicted, m.conflicted);
      EXPECT_EQ(s->uncommitted, m.uncommitted);
      EXPECT_EQ(s->written(), m.written());
      ASSERT_EQ(s->size(), m.entries().size());
      auto expected = m.entries().begin();
      std::uint32_t place = 0;  // in path order
      s->each_in_order([&](std::string_view path, const ScanManifest::Row& row) {
        EXPECT_EQ(path, expected->first);
        EXPECT_EQ(s->find(path), &row);
        std::uint32_t found_place = ~0u;
        EXPECT_EQ(s->find(path, found_place), &row);
        EXPECT_EQ(found_place, place++) << path;
        const ManifestEntry& e = expected->second;
        EXPECT_EQ(row.size(), e.size) << path;
        EXPECT_EQ(row.mtime_ns(), e.mtime_ns) << path;
        EXPECT_EQ(row.executable(), e.executable) << path;
        EXPECT_EQ(row.digest(), lower_hex_hash(e.digest)) << path;
        EXPECT_EQ(row.graph_key(), e.graph_key ? lower_hex_hash(*e.graph_key) : std::nullopt) << path;
        EXPECT_EQ(s->content_hash(row), e.content_hash) << path;
        const FileStat stat{e.size, e.mtime_ns};
        EXPECT_EQ(s->vouches_for(path, stat), m.vouches_for(path, stat)) << path;
        ++expected;
        return true;
      });
      EXPECT_EQ(expected, m.entries().end());
      EXPECT_EQ(s->find("dir1/file-1.txt")->size(), 999u);
      EXPECT_EQ(s->find("absent"), nullptr);
    }
  }
  const std::string bad = "# written=1\nok\t\xC0\xAF\n";
  bool valid = true;
  (void)ScanManifest::parse(ManifestText(Bytes(bad.begin(), bad.end())), &valid);
  EXPECT_FALSE(valid);
}

}  // namespace
}  // namespace vek
