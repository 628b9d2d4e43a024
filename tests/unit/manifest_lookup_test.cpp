// A manifest's index answers lookups from its lines read in place: every answer, the count,
// the flags and the walk must be what the parsed rows give.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util/warnings.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/scan_manifest.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

// What the index says of each probe, its count, its flags and its walk, against the rows
// Manifest::parse makes of the same text.
void expect_index_agrees_with_rows(const std::string& text, const std::vector<std::string>& probes,
                                   const std::string& label) {
  SCOPED_TRACE(label);
  const Manifest m = Manifest::parse(text);
  const std::optional<ManifestIndex> index = ManifestIndex::parse(ManifestText(Bytes(text.begin(), text.end())));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->conflicted, m.conflicted);
  EXPECT_EQ(index->uncommitted, m.uncommitted);
  EXPECT_TRUE(index->written == m.written());

  std::map<std::string, ManifestEntry> rows;
  for (const auto& [path, e] : m.entries()) rows.emplace(std::string(path), e);
  std::map<std::string, ManifestEntry> walked;
  std::size_t calls = 0;
  index->each([&](std::string_view path, const ManifestEntry& e) {
    ++calls;
    walked.emplace(std::string(path), e);
  });
  EXPECT_EQ(index->size(), rows.size());
  EXPECT_EQ(calls, rows.size());  // each path once
  EXPECT_EQ(walked, rows);
  std::size_t racy = 0;
  u128 newest_racy = 0;
  for (const auto& [path, e] : rows)
    if (!(e.mtime_ns + kRacyWindowNs < m.written())) {
      ++racy;
      newest_racy = std::max(newest_racy, e.mtime_ns);
    }
  EXPECT_EQ(index->racy_count(), racy);
  EXPECT_TRUE(index->newest_racy_time() == newest_racy);
  // The brief of an entry, held by the index, is the same entry's fields.
  auto expect_brief = [](const ManifestIndex::Brief& b, const ManifestEntry& e, std::string_view p) {
    EXPECT_TRUE(b.mtime_ns == e.mtime_ns) << "brief of \"" << p << "\"";
    EXPECT_EQ(b.size, e.size) << "brief of \"" << p << "\"";
    EXPECT_EQ(b.executable, e.executable) << "brief of \"" << p << "\"";
    EXPECT_EQ(b.digest, e.digest) << "brief of \"" << p << "\"";
  };
  std::size_t briefs = 0;
  index->each_brief([&](std::string_view path, const ManifestIndex::Brief& b) {
    ++briefs;
    auto row = rows.find(std::string(path));
    ASSERT_NE(row, rows.end()) << "brief of \"" << path << "\"";
    expect_brief(b, row->second, path);
  });
  EXPECT_EQ(briefs, rows.size());
  for (const std::string& p : probes) {
    const ManifestEntry* want = m.find(p);
    const std::optional<ManifestEntry> got = index->lookup(p);
    const std::optional<ManifestIndex::Brief> brief = index->brief(p);
    ASSERT_EQ(got.has_value(), want != nullptr) << "lookup of \"" << p << "\"";
    ASSERT_EQ(brief.has_value(), want != nullptr) << "brief of \"" << p << "\"";
    if (want != nullptr) {
      EXPECT_EQ(*got, *want) << "lookup of \"" << p << "\"";
      expect_brief(*brief, *want, p);
    }
  }
}

TEST(ManifestLookup, IndexedLinesAnswerAsTheRows) {
  const std::string h(64, 'c');
  struct Case {
    std::string label;
    std::string text;
  } cases[] = {
      {"sorted", "# conflicted=0\n# uncommitted=0\n# written=50\n"
                 "1\t10\td1\t-\t-\t-\ta\n"
                 "2\t20\td2\t" + h + "\tkey\tx\ta/b\n"
                 "3\t30\td3\t-\t-\t-\tab\n"},
      // A later line of a path takes the place of an earlier one, wherever it lies.
      {"repeated paths", "5\t1\tfirst\t-\t-\t-\tp\n"
                         "6\t2\tother\t-\t-\t-\tq\n"
                         "7\t3\tsecond\t-\t-\tx\tp\n"
                         "8\t4\tthird\t-\t-\t-\tp\n"},
      // Paths one of which begins another, or equal but for a carriage return or a last byte.
      {"prefixes", "1\t1\tA\t-\t-\t-\tdir\n"
                   "1\t1\tB\t-\t-\t-\tdir/f\n"
                   "1\t1\tC\t-\t-\t-\tdir/f.c\n"
                   "1\t1\tD\t-\t-\t-\tdi\n"
                   "1\t1\tE\t-\t-\t-\tdir/g\r\n"
                   "1\t1\tF\t-\t-\t-\t\n"},
      // Carriage returns: taken off before a line feed only; a last line without a line feed.
      {"line ends", "# written=9\r\n"
                    "1\t2\tcr\t-\t-\t-\tx\r\n"
                    "1\t2\tmid\t-\t-\t-\ty\rz\n"
                    "1\t2\tlast\t-\t-\t-\tw\r"},
      // Header lines anywhere, junk, a line of six or eight fields, and "#" lines with seven.
      {"junk", "junk\n"
               "1\t2\td\t-\t-\tx\n"
               "1\t2\td\t-\t-\tx\tq\textra\n"
               "# conflicted=1\n"
               "9\t9\tcomment-like\t-\t-\t-\t# not a header\n"
               "\n"
               "# written=3\t\t\t\t\t\tnot an entry\n"
               "4\t4\tkept\t-\t-\t-\tk\n"},
      // Times on both sides of the racy window, a repeated path's earlier line the latest.
      {"racy window", "# written=5000000000\n"
                      "1\t1\told\t-\t-\t-\tsettled\n"
                      "1\t2999999999\tedge\t-\t-\t-\tjust-settled\n"
                      "1\t3000000000\tedge\t-\t-\t-\tjust-racy\n"
                      "1\t4900000000\tgone\t-\t-\t-\tp\n"
                      "1\t4000000000\tnew\t-\t-\t-\tracy\n"
                      "1\t2\tlater\t-\t-\t-\tp\n"},
      {"empty", ""},
      {"headers only", "# conflicted=0\n# uncommitted=1\n# written=7\n"},
  };
  const std::vector<std::string> probes = {"a",      "a/b", "ab",  "b",     "p",  "q",          "dir",
                                           "dir/f",  "dir/f.c", "di", "dir/g", "dir/g\r", "",  "x",
                                           "x\r",    "y\rz", "w",   "w\r",   "q\textra", "# not a header",
                                           "k",      "not an entry", "dir/", "a/", "settled", "just-racy",
                                           "racy"};
  for (const Case& c : cases) expect_index_agrees_with_rows(c.text, probes, c.label);
}

// A text long enough to be indexed in parallel pieces, out of order, with paths repeated far
// apart and header lines in its middle.
TEST(ManifestLookup, LargeTextIndexedInPiecesAnswersAsTheRows) {
  constexpr std::size_t n = 30000;
  std::string text = "# conflicted=0\n# uncommitted=0\n# written=5\n";
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (i * 7919) % n;
    std::string path = "dir" + std::to_string(k % 97) + "/file-" + std::to_string(k) + ".txt";
    text += Manifest::format_entry(path, k, u128{k} * 1000, std::string(64, static_cast<char>('a' + k % 6)),
                                   std::nullopt, std::nullopt, k % 5 == 0);
    if (i % 1000 == 0) {
      // The same path again further on, with another digest: the later line is the entry.
      text += Manifest::format_entry("dir0/file-0.txt", i, 0, std::string(64, 'f'), std::nullopt, std::nullopt,
                                     false);
    }
    if (i == n / 2) text += "# written=77\nnot an entry\n";
    // Every path, in whichever piece its line lies, and near misses of some.
    probes.push_back(path);
    if (i % 97 == 0) {
      probes.push_back(path + "x");
      probes.push_back(path.substr(0, path.size() - 1));
    }
  }
  ASSERT_GT(text.size(), std::size_t{2} << 20);
  probes.push_back("dir0/file-0.txt");
  expect_index_agrees_with_rows(text, probes, "large");
  auto index = ManifestIndex::parse(ManifestText(Bytes(text.begin(), text.end())));
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->lookup("dir0/file-0.txt")->size, std::uint64_t{29000});  // its last line
}

// Sorted paths that share long beginnings (past one and two bytes of the shared count), the
// same path on lines next to each other, and probes that differ from a path only inside what
// it shares with the lines before it: lookups, the walk and the scan's rows made from the
// index all answer as the rows do.
TEST(ManifestLookup, PathsSharingTheirBeginningsAnswerAsTheRows) {
  const std::string deep = "deep/" + std::string(150, 'x') + "/";
  const std::string deeper = "deeper/" + std::string(20000, 'y') + "/";
  std::vector<std::string> paths;
  for (const std::string& top : {std::string("a/"), deep, deeper})
    for (std::size_t i = 0; i < 60; ++i) paths.push_back(top + "d" + std::to_string(i / 7) + "/f" + std::to_string(i));
  std::sort(paths.begin(), paths.end());
  auto text_of = [&](bool repeats) {
    std::string text = "# conflicted=0\n# uncommitted=0\n# written=5\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      text += Manifest::format_entry(paths[i], i, u128{i}, std::string(64, static_cast<char>('a' + i % 6)),
                                     std::nullopt, std::nullopt, i % 4 == 0);
      if (repeats && i % 9 == 0)  // the same path again on the next line: that line is its entry
        text += Manifest::format_entry(paths[i], 1000 + i, 1, std::string(64, 'f'), std::nullopt, std::nullopt, false);
    }
    return text;
  };
  std::vector<std::string> probes;
  for (const std::string& path : paths) {
    probes.push_back(path);
    probes.push_back(path + "x");
    probes.push_back(path.substr(0, path.size() - 1));
    for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{140}, std::size_t{10000}}) {
      if (at >= path.size()) continue;
      std::string near = path;
      near[at] = near[at] == 'z' ? 'w' : 'z';
      probes.push_back(near);
    }
  }
  expect_index_agrees_with_rows(text_of(true), probes, "shared beginnings, repeated");
  expect_index_agrees_with_rows(text_of(false), probes, "shared beginnings");

  // Each path once and in order: the scan takes the index's lines as its rows.
  const std::string text = text_of(false);
  const Manifest m = Manifest::parse(text);
  auto index = ManifestIndex::parse(ManifestText(Bytes(text.begin(), text.end())));
  ASSERT_TRUE(index.has_value());
  const ScanManifest scan = ScanManifest::of(std::move(*index));
  ASSERT_EQ(scan.size(), m.entries().size());
  auto expected = m.entries().begin();
  scan.each_in_order([&](std::string_view path, const ScanManifest::Row& row) {
    EXPECT_EQ(path, expected->first);
    EXPECT_EQ(scan.find(path), &row);
    EXPECT_EQ(row.size(), expected->second.size) << path;
    ++expected;
    return true;
  });
  EXPECT_EQ(expected, m.entries().end());
}

// A manifest file large enough to be mapped and indexed in pieces, each piece's pages handed
// back as it is read: what read_index gives is what read_file's rows say, for times too wide
// for 64 bits and digests of odd lengths too; a byte that is not UTF-8 in any piece is the
// same error from both.
TEST(ManifestLookup, LargeFileReadAsTheRows) {
  testing::TempDir dir;
  constexpr std::size_t n = 16000;
  std::string text = "# conflicted=1\n# uncommitted=0\n# written=1267650600228229401496703205377\n";
  std::vector<std::string> probes;
  for (std::size_t i = 0; i < n; ++i) {
    std::string path = "tree/" + std::to_string(i % 31) + "/name-" + std::to_string(i) + ".c";
    const u128 time = i % 7 == 0 ? (u128{1} << 100) + i : u128{i} * 1000000007u;
    const std::string digest = i % 11 == 0 ? "short" : std::string(64, static_cast<char>('0' + i % 10));
    text += Manifest::format_entry(path, i * 3, time, digest, std::nullopt,
                                   i % 2 ? std::optional<std::string>(std::string(64, 'e')) : std::nullopt, i % 3 == 0);
    if (i % 53 == 0) probes.push_back(path);
  }
  ASSERT_GT(text.size(), std::size_t{2} << 20);  // several pieces
  probes.push_back("tree/0/name-0.cc");
  testing::write(dir.path() / "manifest", text);

  std::optional<ManifestCacheCell> cache;
  const ManifestFile file{fs::posix(), dir.path(), cache};
  auto indexed = manifest::read_index(file, false);
  ASSERT_TRUE(indexed.has_value()) << indexed.error().to_string();
  ASSERT_TRUE(indexed->has_value());
  EXPECT_FALSE(cache.has_value());  // the rows' cache is neither read nor filled
  auto rows = manifest::read_file(file);
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  const ManifestIndex& index = (*indexed)->index;
  const Manifest& m = **rows;
  EXPECT_EQ(index.conflicted, m.conflicted);
  EXPECT_TRUE(index.written == m.written());
  EXPECT_EQ(index.size(), m.entries().size());
  std::size_t racy = 0;
  for (const auto& [path, e] : m.entries()) racy += e.mtime_ns + kRacyWindowNs < m.written() ? 0 : 1;
  EXPECT_EQ(index.racy_count(), racy);
  for (const std::string& p : probes) {
    const ManifestEntry* want = m.find(p);
    ASSERT_EQ(index.lookup(p).has_value(), want != nullptr) << p;
    if (want == nullptr) continue;
    EXPECT_EQ(*index.lookup(p), *want) << p;
    const auto brief = index.brief(p);
    ASSERT_TRUE(brief.has_value()) << p;
    EXPECT_TRUE(brief->mtime_ns == want->mtime_ns) << p;
    EXPECT_EQ(brief->digest, want->digest) << p;
  }

  // One byte that is not UTF-8, near the end, in the last piece.
  std::string bad = text;
  bad[bad.size() - 40] = static_cast<char>(0xFF);
  testing::write(dir.path() / "manifest", bad);
  std::optional<ManifestCacheCell> fresh;
  const ManifestFile bad_file{fs::posix(), dir.path(), fresh};
  // Every reader takes it for a damaged cache: removed, said once, answered as no manifest.
  (void)util::take_warnings();
  auto refused = manifest::read_index(bad_file, false);
  ASSERT_TRUE(refused.has_value()) << refused.error().to_string();
  EXPECT_FALSE(refused->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest"));
  testing::write(dir.path() / "manifest", bad);
  auto refused_rows = manifest::read_file(bad_file);
  ASSERT_TRUE(refused_rows.has_value()) << refused_rows.error().to_string();
  EXPECT_FALSE(refused_rows->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "manifest"));
  const auto said = util::take_warnings();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], said[1]);
  EXPECT_NE(said[0].find((dir.path() / "manifest").string()), std::string::npos) << said[0];
}

}  // namespace
}  // namespace vek
