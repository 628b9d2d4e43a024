// The scan's form of a manifest answers every question the scan asks as the parsed manifest
// would: same paths, same last line of each path, same flags and written time; a digest or a
// graph key held as a hash exactly when its text spells one in lowercase. Made from the text,
// from the parsed rows, or from an index of the text, it is the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/scan_manifest.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

enum class Order { Shuffled, Sorted, SortedThenRepeated };

// Header lines in the middle and at the end, junk lines, times past 64 bits, and digests,
// keys and content hashes in every spelling; the entry lines out of order with a path repeated
// far apart, or in path order as a written manifest has them, or in order but for a repeat.
std::string odd_manifest_text(std::size_t n, Order order) {
  const std::string lower(64, 'a'), upper(64, 'A'), short_hex(63, 'b');
  const std::string keys[] = {std::string(64, 'c'), upper, short_hex, "-"};
  const std::string digests[] = {lower, upper, short_hex, "not a digest", ""};
  const std::string contents[] = {std::string(64, 'd'), "-", upper, short_hex, "-", "-", "-"};
  std::string text = "# conflicted=0\n# uncommitted=1\n# written=5\n";
  auto path_of = [&](std::size_t k) {
    if (order == Order::Shuffled) return "dir" + std::to_string(k % 97) + "/file-" + std::to_string(k) + ".txt";
    std::string number = std::to_string(k);
    return "dir/file-" + std::string(8 - number.size(), '0') + number + ".txt";
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = order == Order::Shuffled ? (i * 7919) % n : i;  // a permutation: out of order
    const std::string time = k % 13 == 0 ? "1267650600228229401496703205377" : std::to_string(k * 1000);
    text += std::to_string(k) + "\t" + time + "\t" + digests[k % 5] + "\t" + contents[k % 7] + "\t" + keys[k % 4] +
            "\t" + (k % 3 == 0 ? "x" : "-") + "\t" + path_of(k) + (k % 11 == 0 ? "\r\n" : "\n");
    if (i == n / 2) text += "# conflicted=1\nnot an entry\n# written=77\nshort\tline\n";
  }
  if (order != Order::Sorted) text += "999\t999\t" + lower + "\t-\t-\tx\t" + path_of(1) + "\n";  // the last line of a path wins
  text += "# uncommitted=0\n";
  return text;
}

TEST(ScanManifest, AnswersAsTheParsedManifest) {
  // One stretch, and past the size the parse splits into stretches parsed on the pool.
  for (std::size_t n : {std::size_t{50}, std::size_t{30011}})
  for (Order order : {Order::Shuffled, Order::Sorted, Order::SortedThenRepeated}) {
    SCOPED_TRACE(n);
    SCOPED_TRACE(static_cast<int>(order));
    const std::string text = odd_manifest_text(n, order);
    const Manifest m = Manifest::parse(text);
    bool valid = false;
    const ScanManifest parsed = ScanManifest::parse(ManifestText(Bytes(text.begin(), text.end())), &valid);
    EXPECT_TRUE(valid);
    const ScanManifest converted = ScanManifest::of(m);
    auto index = ManifestIndex::parse(ManifestText(Bytes(text.begin(), text.end())));
    ASSERT_TRUE(index.has_value());
    const ScanManifest indexed = ScanManifest::of(std::move(*index));
    for (const ScanManifest* s : {&parsed, &converted, &indexed}) {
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
      if (order != Order::Sorted) {
        const std::string repeated = order == Order::Shuffled ? "dir1/file-1.txt" : "dir/file-00000001.txt";
        EXPECT_EQ(s->find(repeated)->size(), 999u);
      }
      EXPECT_EQ(s->find("absent"), nullptr);
    }
  }
  const std::string bad = "# written=1\nok\t\xC0\xAF\n";
  bool valid = true;
  (void)ScanManifest::parse(ManifestText(Bytes(bad.begin(), bad.end())), &valid);
  EXPECT_FALSE(valid);
}

// An index read before serves the scan only while the file is the one it was read from: a
// manifest replaced since is read anew.
TEST(ScanManifest, HeldIndexServesItsOwnFileOnly) {
  testing::TempDir dir;
  const std::string first = odd_manifest_text(40, Order::Sorted);
  std::string second = first;
  second.replace(second.find("# uncommitted=1"), 15, "# uncommitted=0");
  second.replace(second.find("\n5\t"), 3, "\n6\t");  // a size
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced);
    testing::write(dir.path() / "manifest", first);
    std::optional<ManifestCacheCell> cache;
    const ManifestFile file{fs::posix(), dir.path(), cache};
    auto held = manifest::read_index(file, false);
    ASSERT_TRUE(held.has_value() && held->has_value());
    if (replaced) {
      testing::write(dir.path() / "manifest.new", second);
      std::filesystem::rename(dir.path() / "manifest.new", dir.path() / "manifest");
    }
    auto read = manifest::read_for_scan(file, std::move(*held));
    ASSERT_TRUE(read.has_value() && read->has_value());
    const std::string& now = replaced ? second : first;
    const ScanManifest want = ScanManifest::parse(ManifestText(Bytes(now.begin(), now.end())));
    EXPECT_EQ((*read)->uncommitted, want.uncommitted);
    ASSERT_EQ((*read)->size(), want.size());
    want.each_in_order([&](std::string_view path, const ScanManifest::Row& row) {
      const ScanManifest::Row* got = (*read)->find(path);
      EXPECT_TRUE(got != nullptr && got->size() == row.size() && got->digest() == row.digest()) << path;
      return true;
    });
  }
}

}  // namespace
}  // namespace vek
