// A manifest written from lines that carry recorded entries over must read exactly as the one
// written from the scan entries those lines stand for.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>

#include "core/worktree/manifest.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::read;
using testing::TempDir;

class ManifestLinesTest : public ::testing::Test {
 protected:
  TempDir dir;
  Repo repo = make();

  Repo make() {
    auto r = repo::init(dir.path());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
};

// One path of the table: a recorded entry carried over (with the new executable state and
// content hash), a scan entry, or nothing.
struct Row {
  std::string path;
  std::optional<std::size_t> recorded;  // index into the recorded manifest's entries
  std::optional<ScannedEntry> scanned;
  bool executable = false;
  bool with_content_hash = false;
};

TEST_F(ManifestLinesTest, CarriedLinesReadAsTheScanEntriesTheyStandFor) {
  // The recorded manifest: entries with and without graph keys and content hashes, either
  // executable state, and a time beyond 64 bits.
  Hash h;
  h.bytes.fill(0x5A);
  std::string recorded_text = "# conflicted=0\n# uncommitted=0\n# written=1000\n";
  const std::size_t n = 5000;  // more than one piece of formatted lines
  for (std::size_t i = 0; i < n; ++i) {
    const u128 mtime = i == 7 ? (u128{1} << 100) : u128{i} * 1000 + 1;
    recorded_text += Manifest::format_entry(
        "d" + std::to_string(i % 10) + "/f" + std::to_string(100000 + i), i, mtime, std::string(64, 'a' + i % 6),
        i % 4 == 0 ? std::optional<Hash>(h) : std::nullopt,
        i % 3 == 0 ? std::optional<std::string>(std::string(64, '0' + i % 10)) : std::nullopt, i % 5 == 0);
  }
  // One line spelled another way than the writer spells it: it is read the same, but it is
  // not the line the writer would write.
  const std::size_t upper_at = recorded_text.find(h.to_hex());
  ASSERT_NE(upper_at, std::string::npos);
  for (std::size_t c = upper_at; c < upper_at + 64; ++c)
    recorded_text[c] = static_cast<char>(std::toupper(static_cast<unsigned char>(recorded_text[c])));
  const Manifest recorded = Manifest::parse(recorded_text);
  ASSERT_EQ(recorded.entries().size(), n);

  // Every recorded path becomes a row of one kind or another; a few new paths come between.
  std::vector<Row> rows;
  std::size_t k = 0;
  for (const auto& [path, e] : recorded.entries()) {
    Row row{std::string(path)};
    switch (k % 4) {
      case 0: row.recorded = k; row.executable = e.executable; row.with_content_hash = true; break;
      case 1: row.recorded = k; row.executable = !e.executable; break;  // mode changed, hash dropped
      case 2: {
        ScannedEntry s;
        s.stat = FileStat{3, u128{k}};
        s.digest = Hash::from_hex(std::string(64, 'f'));
        s.graph_key = Hash::from_hex(std::string(64, 'e'));
        s.executable = k % 8 == 2;
        s.content_hash = k % 8 == 6 ? std::optional<Hash>(h) : std::nullopt;
        s.content = std::make_shared<const Bytes>();
        row.scanned = s;
        break;
      }
      default: break;  // no entry
    }
    rows.push_back(std::move(row));
    if (k % 997 == 0) {
      ScannedEntry s;  // no stat and no digest: the file is looked at and the content hashed
      s.content = std::make_shared<const Bytes>(Bytes{'x', 'y'});
      rows.push_back(Row{std::string(path) + "+new", std::nullopt, s});
    }
    ++k;
  }

  // The same entries as a scan map, made the way a checkout made them before.
  ScanMap scan;
  for (const Row& row : rows) {
    if (row.scanned) {
      scan[row.path] = *row.scanned;
    } else if (row.recorded) {
      const ManifestEntry& e = recorded.entries().begin()[*row.recorded].second;
      ScannedEntry s;
      s.stat = FileStat{e.size, e.mtime_ns};
      s.digest = Hash::from_hex(e.digest);
      if (e.graph_key) s.graph_key = Hash::from_hex(*e.graph_key);
      s.content = std::make_shared<const Bytes>();
      s.executable = row.executable;
      if (row.with_content_hash) s.content_hash = e.content_hash;
      scan[row.path] = s;
    }
  }

  // The recorded entries as the manifest read last (whose old lines may be copied), or as
  // a manifest of their own.
  for (bool conflicted : {false, true})
  for (bool read_last : {false, true}) {
    ASSERT_TRUE(repo.write_manifest(conflicted, false, scan, {}).has_value());
    const std::string from_scan = Manifest::lines_without_written(read(repo.manifest_path()));
    repo.forget_manifest();
    // Written from the scan over the recorded manifest read last, whose unchanged lines it
    // copies: the same text.
    testing::write(repo.manifest_path(), recorded_text);
    ASSERT_TRUE(repo.read_manifest().has_value());
    ASSERT_TRUE(repo.write_manifest(conflicted, false, scan, {}).has_value());
    EXPECT_TRUE(Manifest::lines_without_written(read(repo.manifest_path())) == from_scan)
        << "from the scan, over the manifest read last";
    repo.forget_manifest();
    const Manifest* from = &recorded;
    std::optional<Manifest> last;
    if (read_last) {
      testing::write(repo.manifest_path(), recorded_text);
      auto got = repo.read_manifest();
      ASSERT_TRUE(got && *got);
      last = std::move(**got);
      from = &*last;
      ASSERT_EQ(from->entries().size(), n);
    }
    auto written = repo.write_manifest_lines(conflicted, false, rows.size(), [&](std::size_t i) {
      const Row& row = rows[i];
      ManifestLine line{row.path};
      if (row.recorded) line.recorded = &from->entries().begin()[*row.recorded].second;
      if (row.scanned) line.scanned = &*row.scanned;
      line.executable = row.executable;
      line.with_content_hash = row.with_content_hash;
      return line;
    });
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_TRUE(Manifest::lines_without_written(read(repo.manifest_path())) == from_scan)
        << (read_last ? "from the manifest read last" : "from a manifest of their own");
  }
}

// Written in pieces, the manifest is still left alone when nothing changed outside the racy
// window, and replaced when one line differs.
TEST_F(ManifestLinesTest, UnchangedPiecesLeaveTheFileAlone) {
  std::string text = "# conflicted=0\n# uncommitted=0\n# written=1000000000000\n";
  for (int i = 0; i < 4500; ++i)
    text += Manifest::format_entry("p" + std::to_string(10000 + i), 1, 5, "d", std::nullopt, std::nullopt, false);
  std::filesystem::create_directories(repo.manifest_path().parent_path());
  testing::write(repo.manifest_path(), text);
  // Every line carried over from the manifest read last; `changed` made executable.
  auto write = [&](std::string_view changed) {
    auto got = repo.read_manifest();
    ASSERT_TRUE(got && *got);
    const Manifest recorded = std::move(**got);
    auto r = repo.write_manifest_lines(false, false, recorded.entries().size(), [&](std::size_t i) {
      const auto& [path, e] = recorded.entries().begin()[i];
      ManifestLine line{path, &e};
      line.executable = path == changed;
      return line;
    });
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  };
  write("");
  EXPECT_EQ(read(repo.manifest_path()), text);
  write("p14499");
  const std::string now = read(repo.manifest_path());
  EXPECT_NE(now, text);
  const std::string last = "-\t-\t-\tp14499\n";
  ASSERT_TRUE(text.ends_with(last));
  std::string expected = text.substr(0, text.size() - last.size()) + "-\t-\tx\tp14499\n";
  EXPECT_TRUE(Manifest::lines_without_written(now) == Manifest::lines_without_written(expected));
  // Every other line changed: many short runs.
  write("");
  std::string alternating = "# conflicted=0\n# uncommitted=0\n";
  auto got = repo.read_manifest();
  ASSERT_TRUE(got && *got);
  const Manifest recorded = std::move(**got);
  auto r = repo.write_manifest_lines(false, false, recorded.entries().size(), [&](std::size_t i) {
    const auto& [path, e] = recorded.entries().begin()[i];
    ManifestLine line{path, &e};
    line.executable = i % 2 == 1;
    return line;
  });
  ASSERT_TRUE(r.has_value());
  for (std::size_t i = 0; i < recorded.entries().size(); ++i) {
    const auto& [path, e] = recorded.entries().begin()[i];
    alternating += Manifest::format_entry(path, e.size, e.mtime_ns, e.digest, std::nullopt, std::nullopt, i % 2 == 1);
  }
  EXPECT_TRUE(Manifest::lines_without_written(read(repo.manifest_path())) == alternating);
}

}  // namespace
}  // namespace vek
