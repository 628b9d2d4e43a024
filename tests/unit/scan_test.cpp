#include "core/worktree/scan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "core/store/blob_hash.hpp"
#include "core/util/thread_pool.hpp"
#include "core/worktree/path_locks.hpp"
#include "tests/unit/key_pass_util.hpp"
#include "wtree_fixture.hpp"

namespace vek::repo {
namespace {

using testing::TempTree;
using testing::keys_by_path;

FileStat stat_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_size),
          static_cast<u128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<u128>(st.st_mtim.tv_nsec)};
}

// One line of a manifest under construction.
struct DraftEntry {
  std::uint64_t size = 0;
  u128 mtime = 0;
  std::string digest;
  std::optional<Hash> hash;
  std::optional<std::string> key;
};

// A manifest under construction; `build` freezes what it holds so far.
struct DraftManifest {
  u128 written_ns = 0;
  std::map<std::string, DraftEntry> entries;
  ScanManifest built;
  const ScanManifest* build() {
    std::string text = "# written=" + manifest::format_u128(written_ns) + "\n";
    for (const auto& [path, e] : entries)
      text += Manifest::format_entry(path, e.size, e.mtime, e.digest, e.hash, e.key, false);
    built = ScanManifest::parse(ManifestText(Bytes(text.begin(), text.end())));
    return &built;
  }
};

DraftEntry entry_of(std::uint64_t size, u128 mtime, std::string digest, std::optional<Hash> hash,
                    std::optional<std::string> key) {
  return DraftEntry{size, mtime, std::move(digest), hash, std::move(key)};
}

// The digest a test manifest records for a path: well formed, and not the file's own.
Hash recorded_digest(const std::string& rel) { return hash::blake3(as_bytes("digest-" + rel)); }

std::string text(const ScannedEntry& e) { return std::string(as_text(*e.content)); }

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { t.mkdir(".vek"); }
  ScanInputs inputs() {
    ScanInputs in;
    in.root = t.root();
    in.repo_dir = t / ".vek";
    in.store_contains = [this](const Hash& h) { return stored.contains(h); };
    return in;
  }
  // A manifest entry that records the file as it is now, written `after_ns` after its time.
  void record(DraftManifest& m, const std::string& rel, u128 after_ns, std::optional<Hash> hash = {},
              std::optional<std::string> key = {}) {
    FileStat s = stat_of(t / rel);
    m.entries[rel] = entry_of(s.size, s.mtime_ns, recorded_digest(rel).to_hex(), hash, key);
    m.written_ns = std::max(m.written_ns, s.mtime_ns + after_ns);
  }
  TempTree t;
  std::set<Hash> stored;
};

TEST_F(Scan, WithoutManifestEverythingIsRead) {
  t.write("a.txt", "alpha");
  t.write("bin/run", "#!", 0755);
  t.symlink("a.txt", "link");
  t.write(".vekignore", "*.log\n");
  t.write("x.log", "ignored");
  t.write("sub/.vek", "pointer");
  t.write("nested/.git/HEAD", "ref");
  t.write("nested/inner", "not ours");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  auto map = scan_working_copy(inputs());
  ASSERT_TRUE(map) << map.error().to_string();
  std::vector<std::string> paths;
  for (auto& [p, e] : *map) paths.emplace_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".vekignore", "a.txt", "bin/run", "link"}));
  const ScannedEntry& a = map->at("a.txt");
  EXPECT_EQ(text(a), "alpha");
  EXPECT_FALSE(a.digest || a.content_hash || a.clean || a.executable);
  EXPECT_EQ(a.stat, stat_of(t / "a.txt"));
  EXPECT_TRUE(map->at("bin/run").executable);
  EXPECT_EQ(map->at("link").kind, NodeKind::Symlink);
  EXPECT_EQ(text(map->at("link")), "a.txt");
  EXPECT_FALSE(map->at("link").stat);
}

// Tracked directories the walk entered give no entry of their own; one the walk did not enter
// is looked at as before: an ignored file or link now standing at its path is still scanned.
TEST_F(Scan, TrackedDirectoriesLookedAtOnlyWhereTheWalkDidNotEnter) {
  t.write(".vekignore", "became\nlinked\n");
  t.write("kept/a.txt", "a");
  t.write("became", "now a file");
  t.symlink("kept", "linked");
  TrackedMap tracked{{"became", {NodeKind::Dir, {}}},
                     {"gone", {NodeKind::Dir, {}}},
                     {"kept", {NodeKind::Dir, {}}},
                     {"kept/a.txt", {}},
                     {"linked", {NodeKind::Dir, {}}}};
  ScanInputs in = inputs();
  in.tracked = &tracked;
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map) << map.error().to_string();
  std::vector<std::string> paths;
  for (auto& [p, e] : *map) paths.emplace_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".vekignore", "became", "kept/a.txt", "linked"}));
  EXPECT_EQ(map->at("became").kind, NodeKind::File);
  EXPECT_EQ(text(map->at("became")), "now a file");
  EXPECT_EQ(map->at("linked").kind, NodeKind::Symlink);
}

// A scan that leaves new files for the snapshot to read leaves large texts too, so that their
// bytes are not held to the end of the snapshot; a large binary is hashed as before, and a scan
// that reads everything reads the large text whole.
TEST_F(Scan, NewFilesLeftUnreadWhateverTheirSizeUnlessStreamed) {
  std::string big_text;
  while (big_text.size() < kStreamAbove) big_text += "a line of text, long enough to fill the file\n";
  std::string big_binary(kStreamAbove, 'b');
  big_binary[10] = '\0';
  t.write("big.txt", big_text);
  t.write("big.bin", big_binary);
  t.write("small.txt", "small\n");
  struct Case {
    bool leave_new_unread;
    bool big_text_unread;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.leave_new_unread ? "leaving new files unread" : "reading everything");
    ScanInputs in = inputs();
    in.leave_new_unread = c.leave_new_unread;
    auto map = scan_working_copy(in);
    ASSERT_TRUE(map) << map.error().to_string();
    const ScannedEntry& text_entry = map->at("big.txt");
    EXPECT_EQ(text_entry.unread, c.big_text_unread);
    EXPECT_FALSE(text_entry.streamed);
    EXPECT_EQ(text_entry.stat, stat_of(t / "big.txt"));
    if (c.big_text_unread) {
      EXPECT_TRUE(text_entry.content == nullptr || text_entry.content->empty());
    } else {
      ASSERT_NE(text_entry.content, nullptr);
      EXPECT_EQ(text(text_entry), big_text);
    }
    const ScannedEntry& bin = map->at("big.bin");
    EXPECT_TRUE(bin.streamed);
    EXPECT_FALSE(bin.unread);
    EXPECT_EQ(bin.content_hash, repo::blob_hash(as_bytes(big_binary)));
    EXPECT_EQ(map->at("small.txt").unread, c.leave_new_unread);
  }
}

TEST_F(Scan, ManifestVouchesOutsideTheRacyWindow) {
  Hash h = Hash::from_hex(std::string(64, '1')).value();
  stored.insert(h);
  t.write("old", "o");
  t.write("racy", "r");
  t.write("nohash", "n");
  DraftManifest m;
  FileStat old_stat = stat_of(t / "old"), racy = stat_of(t / "racy");
  m.entries["old"] = entry_of(old_stat.size, old_stat.mtime_ns + 1, "d", h, {});  // another time
  m.entries["racy"] = entry_of(racy.size, racy.mtime_ns, "d", h, {});
  m.written_ns = racy.mtime_ns + 1'500'000'000u;  // within 2 s of "racy"
  auto in = inputs();
  in.manifest = m.build();
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map);
  // Times no longer match: read, and no digest.
  EXPECT_EQ(text(map->at("old")), "o");
  EXPECT_FALSE(map->at("old").digest);
  // Racy: read although size and time match.
  EXPECT_EQ(text(map->at("racy")), "r");
  EXPECT_FALSE(map->at("racy").content_hash);

  DraftManifest good;
  record(good, "old", 3'000'000'000u, h);
  record(good, "nohash", 3'000'000'000u);
  in.manifest = good.build();
  map = scan_working_copy(in);
  ASSERT_TRUE(map);
  const ScannedEntry& old = map->at("old");
  EXPECT_TRUE(old.content->empty());
  EXPECT_EQ(old.content_hash, h);
  EXPECT_EQ(old.digest, recorded_digest("old"));
  const ScannedEntry& nohash = map->at("nohash");
  EXPECT_EQ(text(nohash), "n");  // neither a hash nor a matching graph key
  EXPECT_EQ(nohash.digest, recorded_digest("nohash"));

  stored.clear();  // the store lost the object: read after all
  map = scan_working_copy(in);
  ASSERT_TRUE(map);
  EXPECT_EQ(text(map->at("old")), "o");
  EXPECT_FALSE(map->at("old").content_hash);

  good.written_ns = ~u128{0};  // the largest time passes the test for every matching entry
  EXPECT_TRUE(unchanged_by_metadata(good.build(), "old", stat_of(t / "old")));
  good.written_ns = 0;
  EXPECT_FALSE(unchanged_by_metadata(good.build(), "old", stat_of(t / "old")));
}

TEST_F(Scan, GraphKeysMakeFilesCleanUntilAttributesChange) {
  t.write("a.txt", "a");
  t.write(".vekattributes", "*.bin binary\n");
  std::string key(64, 'e');
  DraftManifest m;
  record(m, "a.txt", 3'000'000'000u, {}, key);
  record(m, ".vekattributes", 3'000'000'000u, {}, std::string(64, 'f'));
  auto in = inputs();
  in.manifest = m.build();
  std::map<std::string, std::string> base{{"a.txt", key}, {".vekattributes", std::string(64, 'f')}};
  in.graph_key_pass = keys_by_path([&](std::string_view p) -> std::optional<Hash> {
    auto it = base.find(std::string(p));
    if (it == base.end()) return std::nullopt;
    return Hash::from_hex(it->second);
  });
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map);
  EXPECT_TRUE(map->at("a.txt").clean);
  EXPECT_TRUE(map->at("a.txt").content->empty());
  EXPECT_FALSE(map->at(".vekattributes").clean);  // attribute files are never clean
  EXPECT_EQ(text(map->at(".vekattributes")), "*.bin binary\n");

  base[".vekattributes"] = std::string(64, '0');  // the base's attributes differ
  map = scan_working_copy(in);
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->at("a.txt").clean);
  EXPECT_EQ(text(map->at("a.txt")), "a");
}

// A manifest entry whose digest is not 64 lowercase hex digits vouches for nothing, whatever
// its size and time say: the file is read as if the manifest had no entry for it.
TEST_F(Scan, MalformedRecordedDigestDoesNotVouch) {
  Hash h = Hash::from_hex(std::string(64, '2')).value();
  stored.insert(h);
  t.write("f", "body");
  const FileStat s = stat_of(t / "f");
  const std::string good = recorded_digest("f").to_hex();
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& digest : {std::string(), good.substr(1), good + "0", "g" + good.substr(1), upper}) {
    SCOPED_TRACE(digest);
    DraftManifest m;
    m.entries["f"] = entry_of(s.size, s.mtime_ns, digest, h, {});
    m.written_ns = s.mtime_ns + 3'000'000'000u;
    auto in = inputs();
    in.manifest = m.build();
    ::unlink((t / ".vekignore").c_str());
    for (bool tracked_only : {false, true}) {
      // Reached by the walk, or, ignored, only as a tracked path the walk left out.
      TrackedMap tracked{{"f", {}}};
      if (tracked_only) {
        t.write(".vekignore", "f\n");
        in.tracked = &tracked;
      }
      auto map = scan_working_copy(in);
      ASSERT_TRUE(map) << map.error().to_string();
      ASSERT_TRUE(map->contains("f"));
      const ScannedEntry& e = map->at("f");
      EXPECT_EQ(text(e), "body");
      EXPECT_FALSE(e.digest);
      EXPECT_FALSE(e.content_hash);
    }
  }
}

TEST_F(Scan, FilterAndTrackedPaths) {
  t.write("src/a", "a");
  t.write("srcx/a", "x");
  t.write("docs/b", "b");
  t.write(".vekignore", "src/hidden\n");
  t.write("src/hidden", "h");
  t.write("outside/secret", "s");
  t.symlink("../outside", "src/evil");  // a tracked directory that became a link
  TrackedMap tracked{{"src/hidden", {}}, {"srcx/a", {}}, {"src/gone", {}}, {"src/evil/secret", {}}};
  auto in = inputs();
  in.filter_paths = {"src"};
  in.tracked = &tracked;
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map) << map.error().to_string();
  std::vector<std::string> paths;
  for (auto& [p, e] : *map) paths.emplace_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"src/a", "src/evil", "src/hidden"}));
  EXPECT_EQ(text(map->at("src/hidden")), "h");  // tracked, so scanned although ignored
}

// The per-file decisions run on many threads and are put back by position: every path of a
// tree larger than one batch gets its own file's decision, whether read, vouched for by a
// content hash or clean by its graph key.
TEST_F(Scan, ManyFilesEachGetTheirOwnDecision) {
  Hash h = Hash::from_hex(std::string(64, '3')).value();
  stored.insert(h);
  const std::string key(64, 'e');
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    paths.push_back("d" + std::to_string(i % 7) + "/f" + std::to_string(i));
    t.write(paths.back(), paths.back());
  }
  DraftManifest m;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 3 == 0) record(m, paths[i], 3'000'000'000u, h);
    if (i % 3 == 1) record(m, paths[i], 3'000'000'000u, std::nullopt, key);
  }
  auto in = inputs();
  in.manifest = m.build();
  in.graph_key_pass = keys_by_path([&](std::string_view) { return Hash::from_hex(key); });
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map) << map.error().to_string();
  ASSERT_EQ(map->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const ScannedEntry& e = map->at(paths[i]);
    EXPECT_EQ(e.stat, stat_of(t / paths[i]));
    if (i % 3 == 0) {
      EXPECT_EQ(e.content_hash, h);
      EXPECT_EQ(e.digest, recorded_digest(paths[i]));
    } else if (i % 3 == 1) {
      EXPECT_TRUE(e.clean);
      EXPECT_EQ(e.graph_key, Hash::from_hex(key));
      EXPECT_EQ(e.digest, recorded_digest(paths[i]));
    } else {
      EXPECT_EQ(text(e), paths[i]);
      EXPECT_FALSE(e.digest || e.clean || e.content_hash);
    }
  }
}

// The number of walker threads changes nothing in the map: one thread (how a small tree may be
// walked) gives the map of many, entry for entry, whatever each file's case.
TEST_F(Scan, OneWalkerThreadGivesTheMapOfMany) {
  Hash h = Hash::from_hex(std::string(64, '4')).value();
  stored.insert(h);
  const std::string key(64, 'f');
  std::vector<std::string> paths;
  for (int i = 0; i < 120; ++i) {
    paths.push_back("d" + std::to_string(i % 5) + "/e" + std::to_string(i % 3) + "/f" + std::to_string(i));
    t.write(paths.back(), paths.back(), i % 4 == 0 ? 0755 : 0644);
  }
  t.write(".vekignore", "*.log\n");
  t.write("d1/skip.log", "ignored");
  t.symlink("d0/e0/f0", "d3/link");
  DraftManifest m;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 3 == 0) record(m, paths[i], 3'000'000'000u, h);
    if (i % 3 == 1) record(m, paths[i], 3'000'000'000u, std::nullopt, key);
  }
  auto scan_on = [&](unsigned threads) {
    auto in = inputs();
    in.manifest = m.build();
    in.graph_key_pass = keys_by_path([&](std::string_view) { return Hash::from_hex(key); });
    in.walk_threads = threads;
    return scan_working_copy(in);
  };
  auto many = scan_on(8);
  ASSERT_TRUE(many) << many.error().to_string();
  ASSERT_EQ(many->size(), paths.size() + 2);
  for (unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    auto got = scan_on(threads);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), many->size());
    for (auto a = got->begin(), b = many->begin(); a != got->end(); ++a, ++b) {
      SCOPED_TRACE(b->first);
      ASSERT_EQ(a->first, b->first);
      const ScannedEntry& x = a->second;
      const ScannedEntry& y = b->second;
      EXPECT_EQ(x.stat, y.stat);
      EXPECT_EQ(x.digest, y.digest);
      EXPECT_EQ(x.graph_key, y.graph_key);
      EXPECT_EQ(text(x), text(y));
      EXPECT_EQ(x.executable, y.executable);
      EXPECT_EQ(x.content_hash, y.content_hash);
      EXPECT_EQ(x.clean, y.clean);
      EXPECT_EQ(x.streamed, y.streamed);
      EXPECT_EQ(x.kind, y.kind);
    }
  }
  // The cases are all there: vouched for by a stored hash, clean by key, read, and a link.
  EXPECT_EQ(many->at(paths[0]).content_hash, h);
  EXPECT_TRUE(many->at(paths[1]).clean);
  EXPECT_EQ(text(many->at(paths[2])), paths[2]);
  EXPECT_EQ(many->at("d3/link").kind, NodeKind::Symlink);
  EXPECT_FALSE(many->contains("d1/skip.log"));
}

// The map is in path order whatever the manifest records: paths it records (in its own order
// or out of order with a path repeated), files it does not, and paths it records that are
// gone, among names whose bytes order them unlike their look ('-' < '.' < '/' < '0').
TEST_F(Scan, MapInPathOrderWhateverTheManifestRecords) {
  std::vector<std::string> paths;
  for (int i = 0; i < 150; ++i) {
    const std::string dir = std::vector<std::string>{"a", "a-b", "a.b", "a0", "b"}[i % 5];
    const std::string name = std::vector<std::string>{"w", "x-1", "x.1", "x/y", "x0"}[(i / 5) % 5];
    paths.push_back(dir + "/" + std::to_string(i / 25) + "/" + name);
    t.write(paths.back(), paths.back());
  }
  std::sort(paths.begin(), paths.end());
  struct Case {
    const char* name;
    std::size_t recorded_every;  // every n-th path recorded (1: all of them)
    bool out_of_order;           // the manifest's lines reversed, one path written twice
  };
  for (const Case c : {Case{"all recorded", 1, false}, Case{"every other", 2, false}, Case{"every third", 3, true},
                       Case{"all, out of order", 1, true}}) {
    SCOPED_TRACE(c.name);
    DraftManifest m;
    for (std::size_t i = 0; i < paths.size(); i += c.recorded_every) record(m, paths[i], 3'000'000'000u);
    for (const char* gone : {"a-b/gone", "a/0/gone", "zz"}) m.entries[gone] = entry_of(1, 1, recorded_digest(gone).to_hex(), {}, {});
    const ScanManifest* manifest = m.build();
    if (c.out_of_order) {
      std::string text = "# written=" + manifest::format_u128(m.written_ns) + "\n";
      for (auto it = m.entries.rbegin(); it != m.entries.rend(); ++it)
        text += Manifest::format_entry(it->first, it->second.size, it->second.mtime, it->second.digest, it->second.hash,
                                       it->second.key, false);
      const auto& first = *m.entries.begin();
      text += Manifest::format_entry(first.first, first.second.size, first.second.mtime, first.second.digest,
                                     first.second.hash, first.second.key, false);
      m.built = ScanManifest::parse(ManifestText(Bytes(text.begin(), text.end())));
    }
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(threads);
      auto in = inputs();
      in.manifest = manifest;
      in.walk_threads = threads;
      auto map = scan_working_copy(in);
      ASSERT_TRUE(map) << map.error().to_string();
      std::vector<std::string> got;
      for (auto& [p, e] : *map) {
        got.emplace_back(p);
        EXPECT_EQ(e.stat, stat_of(t / std::string(p))) << p;
        EXPECT_EQ(map->find(p)->first, p);
      }
      EXPECT_EQ(got, paths);
    }
  }
}

// A small tree's scan makes no pool worker, however many threads walked it: sorting a few
// hundred paths is not worth a thread per processor. The map is the same either way.
TEST_F(Scan, SmallTreeStartsNoPoolWorker) {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    paths.push_back("d" + std::to_string(i % 9) + "/e" + std::to_string(i % 4) + "/f" + std::to_string(i));
    t.write(paths.back(), paths.back());
  }
  DraftManifest m;
  for (std::size_t i = 0; i < paths.size(); i += 2) record(m, paths[i], 3'000'000'000u);
  std::sort(paths.begin(), paths.end());
  const std::size_t before = util::pool::started_workers();
  for (unsigned threads : {0u, 1u, 8u}) {
    SCOPED_TRACE(threads);
    auto in = inputs();
    in.manifest = m.build();
    in.walk_threads = threads;
    auto map = scan_working_copy(in);
    ASSERT_TRUE(map) << map.error().to_string();
    std::vector<std::string> got;
    for (auto& [p, e] : *map) got.emplace_back(p);
    EXPECT_EQ(got, paths);
    EXPECT_EQ(util::pool::started_workers(), before);
  }
}

TEST(TrackedPaths, SortedWhateverTheOrderGivenFirstOneCounts) {
  TrackedMap tracked{{"b/x", {}}, {"a", {NodeKind::Symlink, {}}}, {"b", {NodeKind::Dir, {}}}, {"a", {}}};
  std::vector<std::string> paths;
  for (const auto& [p, e] : tracked) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "b/x"}));
  ASSERT_NE(tracked.find("a"), tracked.end());
  EXPECT_EQ(tracked.find("a")->second.kind, NodeKind::Symlink);
  EXPECT_EQ(tracked.find("b/"), tracked.end());
  EXPECT_EQ(tracked.find(""), tracked.end());
}

TEST_F(Scan, UnreadableDirectoryFailsTheScan) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  t.write("locked/a", "");
  ::chmod((t / "locked").c_str(), 0);
  auto map = scan_working_copy(inputs());
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().kind, Error::Kind::Msg);
}

TEST_F(Scan, BadIgnorePatternFailsTheScan) {
  t.write(".vekignore", "[\n");
  auto map = scan_working_copy(inputs());
  ASSERT_FALSE(map);
  EXPECT_NE(map.error().message().find("invalid pattern"), std::string::npos);
}

TEST_F(Scan, Subrepos) {
  t.write("libs/x/.git/HEAD", "");
  t.write("libs/x/inner", "");
  t.write("libs/y/.git/HEAD", "");
  t.write("libs/z/.vek/format", "");
  t.write(".vek/subrepos-removed/libs%2Fz", "");
  t.write(".vek/subrepos-removed/old%2Fgone", "");
  Hash pinned = Hash::from_hex(std::string(64, '2')).value();
  TrackedMap tracked{{"libs/z", {NodeKind::Subrepo, {}}},
                     {"deleted/sub", {NodeKind::Subrepo, pinned}},
                     {"libs/x/inner", {}}};
  std::vector<std::string> asked;
  auto in = inputs();
  in.tracked = &tracked;
  in.subrepos.declarations = [](const std::filesystem::path&) {
    return std::map<std::string, std::optional<std::string>>{{"libs/x", "main"}};
  };
  in.subrepos.current_pin = [&](const std::filesystem::path& dir, const std::optional<std::string>& setting) -> Result<Bytes> {
    asked.push_back(dir.lexically_relative(t.root()).string() + "@" + setting.value_or("-"));
    return to_bytes("pin:" + setting.value_or("HEAD"));
  };
  auto map = scan_working_copy(in);
  ASSERT_TRUE(map) << map.error().to_string();
  EXPECT_EQ(asked, std::vector<std::string>{"libs/x@main"});
  EXPECT_EQ(map->at("libs/x").kind, NodeKind::Subrepo);
  EXPECT_EQ(text(map->at("libs/x")), "pin:main");
  EXPECT_FALSE(map->contains("libs/y"));  // neither declared nor tracked
  EXPECT_FALSE(map->contains("libs/z"));  // removed while its directory still exists
  EXPECT_EQ(text(map->at("libs/x/inner")), "");  // tracked inside: still read
  EXPECT_EQ(map->at("deleted/sub").content_hash, pinned);
  EXPECT_TRUE(map->at("deleted/sub").content->empty());
  // The marker of a path no longer tracked as a subrepo is deleted; the other stays.
  EXPECT_TRUE(std::filesystem::exists(t / ".vek/subrepos-removed/libs%2Fz"));
  EXPECT_FALSE(std::filesystem::exists(t / ".vek/subrepos-removed/old%2Fgone"));

  in.subrepos.current_pin = [](const std::filesystem::path& dir, const std::optional<std::string>&) -> Result<Bytes> {
    return fail_msg(dir.string() + " is not a repository");
  };
  auto failed = scan_working_copy(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), (t / "libs/x").string() + " is not a repository");
}

}  // namespace
}  // namespace vek::repo
