#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <map>

#include "core/util/warnings.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/manifest_index.hpp"
#include "core/worktree/manifest_stage.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

const std::string kHexA(64, 'a');

TEST(ManifestParse, HeaderOnlyManifestHasNoEntries) {
  Manifest m = Manifest::parse("# conflicted=1\n# uncommitted=0\n# written=77\n");
  EXPECT_TRUE(m.conflicted);
  EXPECT_FALSE(m.uncommitted);
  EXPECT_EQ(m.written(), u128{77});
  EXPECT_TRUE(m.entries().empty());
}

TEST(ManifestParse, SevenFieldLinesOnly) {
  Manifest m = Manifest::parse(
      "# written=9\n"
      "12\t5\tabc\t-\t-\t-\tp\n"
      "1\t2\td\t-\t-\tx\n"                // six fields
      "1\t2\td\t-\t-\tx\tq\textra\n"      // eight fields: a path with a tab is not written
      "\n"
      "# a comment\n");
  ASSERT_EQ(m.entries().size(), 1u);
  const ManifestEntry* e = m.find("p");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*e, (ManifestEntry{5, "abc", std::nullopt, 12, std::nullopt, false}));
}

TEST(ManifestParse, RowsAmongJunkLinesAreAllRead) {
  // Room for rows is reckoned from the lines and the tabs: junk lines, tab-laden ones among
  // them, and a last line without a line feed must not crowd out a row.
  std::string text = "# written=9\n";
  for (int i = 0; i < 2000; ++i) text += i % 3 == 0 ? "junk\n" : i % 3 == 1 ? "\t\t\t\t\t\t\t\t\t\n" : "\n";
  text += "1\t2\tabc\t-\t-\t-\tfirst\n";
  for (int i = 0; i < 100; ++i) text += "\t\t\n";
  text += "3\t4\tdef\t-\t-\tx\tlast";
  Manifest m = Manifest::parse(text);
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_NE(m.find("first"), nullptr);
  ASSERT_NE(m.find("last"), nullptr);
  EXPECT_TRUE(m.find("last")->executable);
  EXPECT_EQ(Manifest::parse(std::string(100000, '\n')).entries().size(), 0u);
}

TEST(ManifestParse, FieldsReadLeniently) {
  Hash h;
  h.bytes.fill(0xAB);
  std::string upper = h.to_hex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Manifest m = Manifest::parse(
      "# conflicted= 1 \r\n"
      "# uncommitted=yes\n"
      "+3\tnan\td\t" + upper + "\tkey\tx\ta/b\r\n"
      "99999999999999999999\t340282366920938463463374607431768211455\td\tabc\t-\tX\tbig\n");
  EXPECT_TRUE(m.conflicted);
  EXPECT_FALSE(m.uncommitted);
  EXPECT_EQ(m.written(), u128{0});  // no written line: every entry is racy
  EXPECT_EQ(*m.find("a/b"), (ManifestEntry{0, "d", std::string("key"), 3, h, true}));
  // A size beyond 64 bits reads as 0; the largest 128-bit time fits; short hex is no hash.
  EXPECT_EQ(*m.find("big"), (ManifestEntry{~u128{0}, "d", std::nullopt, 0, std::nullopt, false}));
}

TEST(ManifestParse, WrittenTimeAndDuplicates) {
  struct Case {
    std::string_view rest;
    u128 written;
  } cases[] = {
      {"123", 123},
      {" +45 ", 45},
      {"", ~u128{0}},
      {"+", ~u128{0}},
      {"12a", ~u128{0}},
      {"-1", ~u128{0}},
      {"340282366920938463463374607431768211456", ~u128{0}},  // 2^128
  };
  for (const auto& c : cases) {
    Manifest m = Manifest::parse("# written=" + std::string(c.rest) + "\n");
    EXPECT_TRUE(m.written() == c.written) << c.rest;
  }
  Manifest m = Manifest::parse("1\t1\tfirst\t-\t-\t-\tp\n2\t2\tsecond\t-\t-\t-\tp\n");
  EXPECT_EQ(m.find("p")->digest, "second");
}

TEST(ManifestParse, VouchesOnlyOutsideTheRacyWindow) {
  const u128 t = 10'000'000'000;
  auto with_written = [&](u128 w) {
    return Manifest::parse("# written=" + manifest::format_u128(w) + "\n" +
                           Manifest::format_entry("f", 4, t, "d", std::nullopt, std::nullopt, false));
  };
  EXPECT_TRUE(with_written(t + kRacyWindowNs + 1).vouches_for("f", {4, t}));
  EXPECT_FALSE(with_written(t + kRacyWindowNs).vouches_for("f", {4, t}));
  EXPECT_FALSE(with_written(t + kRacyWindowNs + 1).vouches_for("f", {5, t}));
  EXPECT_FALSE(with_written(t + kRacyWindowNs + 1).vouches_for("f", {4, t - 1}));
  EXPECT_FALSE(with_written(t + kRacyWindowNs + 1).vouches_for("g", {4, t}));
  EXPECT_FALSE(Manifest::empty().vouches_for("f", {4, t}));
}

TEST(ManifestFormat, EntryLineRoundTrips) {
  Hash h;
  h.bytes.fill(0x01);
  std::string line = Manifest::format_entry("dir/f", 7, u128{1} << 100, kHexA, h, std::string("k"), true);
  EXPECT_EQ(line, "7\t1267650600228229401496703205376\t" + kHexA + "\t" + h.to_hex() + "\tk\tx\tdir/f\n");
  Manifest m = Manifest::parse(line);
  EXPECT_EQ(*m.find("dir/f"), (ManifestEntry{u128{1} << 100, kHexA, std::string("k"), 7, h, true}));
  EXPECT_EQ(Manifest::format_entry("p", 0, 0, "d", std::nullopt, std::nullopt, false), "0\t0\td\t-\t-\t-\tp\n");
}

TEST(ManifestFormat, LinesWithoutWritten) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"# conflicted=0\n# written=12\n# uncommitted=1\n", "# conflicted=0\n# uncommitted=1\n"},
      {"# conflicted=0\r\n# written=12\r\na\tb\r\n", "# conflicted=0\na\tb\n"},
      {"# written=1\n# written=2", ""},
      {"last line", "last line\n"},
      {"# written\n# written=\n", "# written\n"},
      {"a\n\nb\n", "a\n\nb\n"},
      {"x\r", "x\r\n"},  // a carriage return not before a line feed is content
      {" # written=1\n", " # written=1\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Manifest::lines_without_written(c.in), c.out) << ::testing::PrintToString(std::string(c.in));
}

class ManifestRepo : public ::testing::Test {
 protected:
  TempDir dir;
  Repo repo = make();

  Repo make() {
    auto r = repo::init(dir.path());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  static ScannedEntry entry(std::string text, std::optional<FileStat> stat = {}) {
    ScannedEntry e;
    e.content = std::make_shared<const Bytes>(text.begin(), text.end());
    e.stat = stat;
    return e;
  }
  // Another process's atomic replacement: a new inode, even when time and size match.
  void replace_behind_the_cache(const std::string& text) {
    auto p = repo.manifest_path();
    struct ::stat before;
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    write(p.string() + ".other", text);
    std::filesystem::rename(p.string() + ".other", p);
    struct timespec times[2] = {before.st_mtim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
};

TEST_F(ManifestRepo, MissingManifestReadsAsNone) {
  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_FALSE(m->has_value());
  repo.forget_manifest();  // nothing to delete: no failure
}

TEST_F(ManifestRepo, WritesWhatTheScanFound) {
  write(dir / "on-disk", "12345");
  ScanMap scan;
  scan["b"] = entry("hello", FileStat{5, 1'000'000'000});
  scan["b"].executable = true;
  scan["b"].graph_key = Hash::from_hex(kHexA);
  scan["a"] = entry("xy", FileStat{2, 7});
  Hash kept;
  kept.bytes.fill(7);
  scan["a"].digest = kept;
  Hash stored;
  stored.bytes.fill(3);
  scan["a"].content_hash = stored;
  scan["on-disk"] = entry("ignored");
  scan["gone"] = entry("abc");
  Hash override_hash;
  override_hash.bytes.fill(9);
  ASSERT_TRUE(repo.write_manifest(true, false, scan, {{"b", override_hash}}).has_value());

  std::string text = read(repo.manifest_path());
  ASSERT_TRUE(text.starts_with("# conflicted=1\n# uncommitted=0\n# written="));
  struct ::stat st;
  ASSERT_EQ(::lstat((dir / "on-disk").c_str(), &st), 0);
  std::string entries = "2\t7\t" + kept.to_hex() + "\t" + stored.to_hex() + "\t-\t-\ta\n" +
                        "5\t1000000000\t" + hash::blake3(as_bytes("hello")).to_hex() + "\t" + override_hash.to_hex() +
                        "\t" + kHexA + "\tx\tb\n" + "3\t0\t" + hash::blake3(as_bytes("abc")).to_hex() + "\t-\t-\t-\tgone\n" +
                        "5\t" + manifest::format_u128(manifest::mtime_ns(st)) + "\t" +
                        hash::blake3(as_bytes("ignored")).to_hex() + "\t-\t-\t-\ton-disk\n";
  EXPECT_EQ(Manifest::lines_without_written(text), "# conflicted=1\n# uncommitted=0\n" + entries);

  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_TRUE((*m)->conflicted);
  EXPECT_EQ((*m)->entries().size(), 4u);
  EXPECT_EQ((*m)->find("b")->content_hash, override_hash);
}

TEST_F(ManifestRepo, CacheAnswersUntilAnotherWriterReplacesTheFile) {
  ScanMap scan;
  scan["f"] = entry("1", FileStat{1, 5});
  ASSERT_TRUE(repo.write_manifest(false, false, scan, {}).has_value());
  auto first = repo.read_manifest();
  auto second = repo.read_manifest();
  ASSERT_TRUE(first.has_value() && first->has_value() && second.has_value() && second->has_value());
  EXPECT_EQ((*first)->body.get(), (*second)->body.get());  // one shared body: no second read

  // Same size and time, new inode: read again.
  std::string text = read(repo.manifest_path());
  std::string other = text;
  other.replace(other.find("\tf\n"), 3, "\tg\n");
  replace_behind_the_cache(other);
  auto third = repo.read_manifest();
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->find("f"), nullptr);
  EXPECT_NE((*third)->find("g"), nullptr);

  repo.forget_manifest();
  EXPECT_FALSE(repo.manifest_cache.has_value());
  EXPECT_FALSE(std::filesystem::exists(repo.manifest_path()));
  auto gone = repo.read_manifest();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// A manifest that is not UTF-8 is a damaged cache: removed and named in a warning, and read as
// none, so the next scan reads every file and writes it anew.
TEST_F(ManifestRepo, InvalidUtf8IsSetAsideAsADamagedCache) {
  std::filesystem::create_directories(repo.manifest_path().parent_path());
  for (std::string bad : {"# written=1\n\xff\n", "ok\t\xC0\xAF\n", "\xED\xA0\x80"}) {
    write(repo.manifest_path(), bad);
    repo.manifest_cache.reset();
    (void)util::take_warnings();
    auto m = repo.read_manifest();
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_FALSE(m->has_value());
    EXPECT_FALSE(std::filesystem::exists(repo.manifest_path()));
    EXPECT_EQ(util::take_warnings(),
              std::vector<std::string>{"the working-copy manifest " + repo.manifest_path().string() +
                                       " is corrupt (not valid UTF-8); it is a cache, rebuilt from the working copy"});
  }
  write(repo.manifest_path(), "# written=1\n1\t1\td\t-\t-\t-\t\xEF\xBF\xBD\n");  // a spelled-out U+FFFD is fine
  repo.manifest_cache.reset();
  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->entries().size(), 1u);
}

TEST_F(ManifestRepo, UnchangedManifestKeptOnlyOutsideTheRacyWindow) {
  const std::string header = "# conflicted=0\n# uncommitted=0\n";
  struct Case {
    std::string written;
    bool kept;
  } cases[] = {
      {"2000000001", true},
      {"2000000000", false},
      {"junk", false},  // no number: never kept
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(repo.manifest_path().parent_path());
    std::string old = header + "# written=" + c.written + "\n";
    write(repo.manifest_path(), old);
    ASSERT_TRUE(repo.write_manifest(false, false, {}, {}).has_value());
    std::string now = read(repo.manifest_path());
    if (c.kept) {
      EXPECT_EQ(now, old);
    } else {
      EXPECT_NE(now, old) << c.written;
      EXPECT_EQ(Manifest::lines_without_written(now), header);
    }
  }
  // A different header is always rewritten.
  ASSERT_TRUE(repo.write_manifest(false, true, {}, {}).has_value());
  EXPECT_TRUE(read(repo.manifest_path()).starts_with("# conflicted=0\n# uncommitted=1\n# written="));

  // An entry whose time lies within 2 s of the written time moves the written time on.
  const u128 t = 50'000'000'000;
  ScanMap scan;
  scan["f"] = entry("1", FileStat{1, t});
  std::string body = header + Manifest::format_entry("f", 1, t, hash::blake3(as_bytes("1")).to_hex(), {}, {}, false);
  for (auto [written, kept] : {std::pair{t + kRacyWindowNs + 1, true}, std::pair{t + kRacyWindowNs, false}}) {
    std::string old = "# written=" + manifest::format_u128(written) + "\n" + body;
    write(repo.manifest_path(), old);
    ASSERT_TRUE(repo.write_manifest(false, false, scan, {}).has_value());
    EXPECT_EQ(read(repo.manifest_path()) == old, kept);
  }
}

// The unchanged test compares the old text line by line, from the cached manifest or from the
// file; either way it must agree with the plain definition on odd old texts.
TEST_F(ManifestRepo, UnchangedTestAgreesWithLinesWithoutWritten) {
  const u128 t = 50'000'000'000;
  ScanMap scan;
  scan["f"] = entry("1", FileStat{1, t});
  scan["g/h"] = entry("22", FileStat{2, t});
  const std::string header = "# conflicted=0\n# uncommitted=0\n";
  const std::string entries = Manifest::format_entry("f", 1, t, hash::blake3(as_bytes("1")).to_hex(), {}, {}, false) +
                              Manifest::format_entry("g/h", 2, t, hash::blake3(as_bytes("22")).to_hex(), {}, {}, false);
  const std::string w = "# written=" + manifest::format_u128(t + 10 * kRacyWindowNs) + "\n";
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  const std::string olds[] = {
      header + w + entries,                          // as written
      w + header + entries,                          // written line first
      header + entries + w,                          // written line last
      header + w + entries + w,                      // two written lines
      crlf(header + w + entries),                    // CR LF line ends
      header + w + entries.substr(0, entries.size() - 1),  // no final line feed
      header + w + entries + "\n",                   // an empty line more
      header + w + entries.substr(0, entries.size() / 2),  // cut short
      header + w + entries + "1\t2\td\t-\t-\t-\tz\n",   // an entry more
      "# conflicted=1\n# uncommitted=0\n" + w + entries,
  };
  for (bool cached : {false, true}) {
    for (const std::string& old : olds) {
      std::filesystem::create_directories(repo.manifest_path().parent_path());
      write(repo.manifest_path(), old);
      if (cached) {
        ASSERT_TRUE(repo.read_manifest().has_value());
      }
      const bool same = Manifest::lines_without_written(old) == header + entries;
      ASSERT_TRUE(repo.write_manifest(false, false, scan, {}).has_value());
      const std::string now = read(repo.manifest_path());
      EXPECT_EQ(now == old, same) << (cached ? "cached: " : "read: ") << ::testing::PrintToString(old);
      EXPECT_EQ(Manifest::lines_without_written(now), header + entries);
    }
  }
}

// Entries are formatted in pieces on several threads: a scan larger than one piece is
// written in path order, every entry once.
TEST_F(ManifestRepo, ManyEntriesWrittenInPathOrder) {
  ScanMap scan;
  std::string expected = "# conflicted=0\n# uncommitted=0\n";
  for (int i = 0; i < 5000; ++i) {
    std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    scan[path] = entry("x", FileStat{1, static_cast<u128>(i) + 1});
    scan[path].digest = hash::blake3(as_bytes("d" + std::to_string(i)));
  }
  for (const auto& [path, e] : scan)
    expected += Manifest::format_entry(path, 1, e.stat->mtime_ns, e.digest->to_hex(), {}, {}, false);
  ASSERT_TRUE(repo.write_manifest(false, false, scan, {}).has_value());
  EXPECT_EQ(Manifest::lines_without_written(read(repo.manifest_path())), expected);
}

// Every field at its widest and narrowest: the scan's lines, written in place, are the
// fields joined by tabs as the manifest spells them.
TEST_F(ManifestRepo, ScanLinesSpellEveryFieldWidth) {
  constexpr u128 kMaxTime = ~u128{0};
  struct Case {
    std::string path;
    std::uint64_t size;
    u128 mtime;
    std::string mtime_text;
    std::uint8_t digest, content, key;  // 0: no content hash or key
    bool executable;
  } cases[] = {
      {"a", 0, 0, "0", 0x00, 0, 0, false},
      {"b/longest-size", UINT64_MAX, 9, "9", 0xff, 0x0f, 0xf0, true},
      {"c", 10, u128{UINT64_MAX}, std::to_string(UINT64_MAX), 0x5a, 0, 0xa5, false},
      {"d", 1, u128{UINT64_MAX} + 1, "18446744073709551616", 0x10, 0x01, 0, true},
      {"e " + std::string(300, 'p'), 123456789, kMaxTime, "340282366920938463463374607431768211455", 0x3c, 0xc3,
       0x7e, false},
  };
  ScanMap scan;
  std::string expected = "# conflicted=0\n# uncommitted=1\n";
  auto filled = [](std::uint8_t b) {
    Hash h;
    h.bytes.fill(b);
    return h;
  };
  for (const Case& c : cases) {
    ScannedEntry& e = scan[c.path] = entry("", FileStat{c.size, c.mtime});
    e.digest = filled(c.digest);
    if (c.content != 0) e.content_hash = filled(c.content);
    if (c.key != 0) e.graph_key = filled(c.key);
    e.executable = c.executable;
    expected += std::to_string(c.size) + "\t" + c.mtime_text + "\t" + filled(c.digest).to_hex() + "\t" +
                (c.content != 0 ? filled(c.content).to_hex() : "-") + "\t" +
                (c.key != 0 ? filled(c.key).to_hex() : "-") + "\t" + (c.executable ? "x" : "-") + "\t" + c.path +
                "\n";
  }
  ASSERT_TRUE(repo.write_manifest(false, true, scan, {}).has_value());
  EXPECT_EQ(Manifest::lines_without_written(read(repo.manifest_path())), expected);
}

// The manifest a snapshot writes beside its render, once confirmed, is the one stage_scan would
// stage for what the snapshot ended with (flags corrected in place); a line the snapshot changed
// since, or a stored content whose hash differs from the one written, has the caller stage
// anew. No temporary file is left either way.
TEST_F(ManifestRepo, EarlyManifestConfirmedIsTheOneStagedAtTheEnd) {
  auto filled = [](std::uint8_t b) {
    Hash h;
    h.bytes.fill(b);
    return h;
  };
  write(dir / "on-disk", "12345");  // no metadata kept: its line asks the file system
  auto make_scan = [&](u128 time_of_a) {
    ScanMap scan;
    scan["a"] = entry("", FileStat{2, time_of_a});
    scan["a"].clean = true;
    scan["a"].digest = filled(7);
    scan["a"].content_hash = filled(3);
    scan["b"] = entry("hello", FileStat{5, 1'000'000'000});  // changed: the build settles it
    scan["c"] = entry("", FileStat{1, 9});
    scan["c"].clean = true;
    scan["c"].digest = filled(8);
    scan["c"].graph_key = filled(0xaa);
    scan["d"] = entry("\x01\x02", FileStat{2, 11});  // a touched opaque file: its content hash foreseen
    scan["on-disk"] = entry("ignored");
    return scan;
  };
  const ManifestFile file{repo.file_system(), Repo::workspace_dir(repo.repo_dir, repo.workspace_id),
                          repo.manifest_cache};
  const auto ws_dir = repo.manifest_path().parent_path();
  const manifest::ForeseenContentHashes foreseen{{"d", filled(4)}, {"a", filled(5)}};
  struct Case {
    const char* name;
    bool old_manifest;  // an old file (of another time for "a"), flags 0 and 0
    bool conflicted, uncommitted;
    std::function<void(ScanMap&)> settle;
    std::map<std::string, Hash> stored;
    bool stands;
  } cases[] = {
      {"flags as they were", true, false, false, {}, {{"d", filled(4)}}, true},
      {"flags changed", true, true, true, {}, {{"d", filled(4)}}, true},
      {"no old file", false, false, true, {}, {{"d", filled(4)}}, true},
      {"a changed file's graph key kept", true, false, false, [&](ScanMap& s) { s["b"].graph_key = filled(1); },
       {{"d", filled(4)}}, false},
      {"a changed file's digest noted as it was", true, false, true,
       [](ScanMap& s) { s["b"].digest = hash::blake3(as_bytes("hello")); }, {{"d", filled(4)}}, true},
      {"a foreseen content hash not stored", true, false, true, {}, {}, false},
      {"another content stored than foreseen", true, false, true, {}, {{"d", filled(6)}}, false},
      {"a stored content over a clean entry's hash", true, false, true, {}, {{"d", filled(4)}, {"a", filled(9)}}, false},
      {"a stored content as the clean entry records", true, false, true, {}, {{"d", filled(4)}, {"a", filled(3)}}, true},
      {"a stored content for a changed file", true, false, true, {}, {{"d", filled(4)}, {"b", filled(9)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reset_old = [&] {
      repo.manifest_cache.reset();
      std::filesystem::remove(repo.manifest_path());
      if (c.old_manifest) {
        ASSERT_TRUE(repo.write_manifest(false, false, make_scan(8), {}).has_value());
      }
    };
    reset_old();
    ScanMap scan = make_scan(7);
    auto early = manifest::stage_scan_early(file, dir.path(), false, false, scan, foreseen);
    ASSERT_TRUE(early.has_value()) << early.error().to_string();
    if (c.settle) c.settle(scan);
    auto outcome = manifest::confirm_early(file, dir.path(), std::move(*early), c.conflicted, c.uncommitted, scan, c.stored);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(outcome->stands, c.stands);
    EXPECT_EQ(outcome->staged.has_value(), c.stands);
    std::string early_text;
    if (outcome->staged) {
      ASSERT_TRUE(outcome->staged->place().has_value());
      early_text = read(repo.manifest_path());
    }
    for (const auto& e : std::filesystem::directory_iterator(ws_dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".manifest.tmp")) << e.path();
    if (!c.stands) continue;

    reset_old();
    auto staged = manifest::stage_scan(file, dir.path(), c.conflicted, c.uncommitted, scan, c.stored);
    ASSERT_TRUE(staged.has_value() && staged->has_value());
    ASSERT_TRUE((*staged)->place().has_value());
    EXPECT_EQ(Manifest::lines_without_written(early_text), Manifest::lines_without_written(read(repo.manifest_path())));
  }
}

// A flagged manifest is told from its header lines alone, the way the whole text is read: the
// last of a flag's lines wins, a carriage return ends a line, and a flag after the first entry
// line is no header's (the header may run past the first bytes looked at).
TEST_F(ManifestRepo, IndexUnlessFlaggedReadsTheHeaderAsTheWholeTextDoes) {
  std::string rows;
  for (int i = 0; i < 6; ++i) rows += Manifest::format_entry("f" + std::to_string(i), 1, 5, kHexA, {}, {}, false);
  std::string many_written;
  for (int i = 0; i < 40; ++i) many_written += "# written=1\n";
  struct Case {
    std::string head;
    std::string tail;
    bool flagged;
  } cases[] = {
      {"# conflicted=0\n# uncommitted=1\n# written=5\n", "", true},
      {"# conflicted=0\n# uncommitted=0\n# written=5\n", "", false},
      {"# uncommitted=1\n# uncommitted=0\n# written=5\n", "", false},
      {"# conflicted=1\r\n# written=5\n", "", true},
      {many_written + "# conflicted=1\n", "", true},
      {many_written + "# conflicted=0\n", "", false},
      {"# uncommitted=1\n" + many_written + "# uncommitted=0\n", "", false},
      {"# uncommitted=0\n# written=5\n", "# uncommitted=1\n", false},
  };
  const ManifestFile file{repo.file_system(), Repo::workspace_dir(repo.repo_dir, repo.workspace_id),
                          repo.manifest_cache};
  std::filesystem::create_directories(repo.manifest_path().parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    write(repo.manifest_path(), c.head + rows + c.tail);
    auto unless = manifest::read_index(file, true);
    ASSERT_TRUE(unless.has_value());
    EXPECT_EQ(unless->has_value(), !c.flagged);
    auto any = manifest::read_index(file, false);
    ASSERT_TRUE(any.has_value() && any->has_value());
    EXPECT_EQ((*any)->index.size(), 6u);
  }
}

// A large manifest text: out of order, a path repeated far apart, header lines in its middle
// and at its end, and a line that is no entry.
std::string large_manifest_text(std::size_t n) {
  std::string text = "# conflicted=0\n# uncommitted=1\n# written=5\n";
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t k = (i * 7919) % n;  // a permutation: out of order
    std::string path = "dir" + std::to_string(k % 97) + "/file-" + std::to_string(k) + ".txt";
    text += Manifest::format_entry(path, k, u128{k} * 1000, std::string(64, 'a' + static_cast<char>(k % 6)),
                                   std::nullopt, k % 3 == 0 ? std::optional<std::string>(kHexA) : std::nullopt,
                                   k % 5 == 0);
    if (i == n / 2) text += "# conflicted=1\nnot an entry\n# written=77\n";
  }
  text += Manifest::format_entry("dir1/file-1.txt", 999, 999, "again", std::nullopt, std::nullopt, true);
  text += "# uncommitted=0\n";
  return text;
}

TEST(ManifestParse, LargeTextReadsAsLineByLine) {
  const std::string text = large_manifest_text(30000);  // several megabytes: read in pieces
  Manifest m = Manifest::parse(text);
  EXPECT_TRUE(m.conflicted);
  EXPECT_FALSE(m.uncommitted);
  EXPECT_EQ(m.written(), u128{77});

  // The same, read one line at a time into a map: the last line of a path wins.
  std::map<std::string, std::string> want;  // path -> its line
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("#") || std::count(line.begin(), line.end(), '\t') != 6) continue;
    want[line.substr(line.rfind('\t') + 1)] = line;
  }
  ASSERT_EQ(m.entries().size(), want.size());
  auto it = want.begin();
  for (const auto& [path, e] : m.entries()) {
    ASSERT_EQ(path, it->first);
    EXPECT_EQ(Manifest::format_entry(path, e.size, e.mtime_ns, e.digest, e.content_hash,
                                     e.graph_key ? std::optional<std::string>(*e.graph_key) : std::nullopt,
                                     e.executable),
              it->second + "\n");
    EXPECT_EQ(m.find(path), &e);
    ++it;
  }
  EXPECT_EQ(m.find("dir1/file-1.txt")->digest, "again");
  EXPECT_EQ(m.find("dir1/file-1.tx"), nullptr);
  EXPECT_EQ(m.find(""), nullptr);
}

TEST_F(ManifestRepo, LargeManifestFileReadsAsItsText) {
  const std::string text = large_manifest_text(20000);
  ASSERT_GT(text.size(), std::size_t{1} << 20);
  std::filesystem::create_directories(repo.manifest_path().parent_path());
  write(repo.manifest_path(), text);
  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  Manifest plain = Manifest::parse(text);
  ASSERT_EQ((*m)->entries().size(), plain.entries().size());
  EXPECT_TRUE(std::equal((*m)->entries().begin(), (*m)->entries().end(), plain.entries().begin()));
  EXPECT_EQ((*m)->written(), plain.written());

  write(repo.manifest_path(), text + "\xff\n");
  repo.manifest_cache.reset();
  (void)util::take_warnings();
  auto bad = repo.read_manifest();
  ASSERT_TRUE(bad.has_value()) << bad.error().to_string();
  EXPECT_FALSE(bad->has_value());
  EXPECT_EQ(util::take_warnings().size(), 1u);
}

}  // namespace
}  // namespace vek
