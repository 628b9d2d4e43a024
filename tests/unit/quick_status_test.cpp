#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/worktree/beneath.hpp"
#include "core/worktree/dirty.hpp"
#include "core/worktree/manifest.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "core/ops/snapshot/snapshot.hpp"

namespace vek {
namespace {

using testing::read;
using testing::TempDir;
using testing::write;

class QuickStatus : public ::testing::Test {
 protected:
  TempDir dir;
  Repo repo = make();

  Repo make() {
    auto r = repo::init(dir.path());
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  // Moves the file's time `ago` seconds into the past (links not followed).
  void age(const std::string& rel, int ago = 100) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= ago;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void set_time(const std::string& rel, const struct ::stat& st) {
    struct timespec t[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Scans the working copy and writes its manifest.
  void record(bool conflicted = false, bool uncommitted = false) {
    auto scan = snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{});
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    ASSERT_TRUE(repo.write_manifest(conflicted, uncommitted, *scan, {}).has_value());
  }
  bool clean() {
    auto s = snapshot::manifest_status(repo);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return s.value_or(false);
  }
  // Runs the quick check, which must find a change: the manifest it hands to the snapshot that
  // follows, and the same manifest read afresh.
  void check_then_read(std::optional<ScanManifest>& after_check, std::optional<ScanManifest>& fresh) {
    ASSERT_FALSE(clean());
    ASSERT_TRUE(repo.manifest_index.has_value());
    auto taken = repo.read_manifest_for_scan();
    ASSERT_TRUE(taken.has_value() && taken->has_value());
    after_check = std::move(*taken);
    std::optional<ManifestCacheCell> no_cache;
    auto read = manifest::read_for_scan(ManifestFile{repo.file_system(), repo.manifest_path().parent_path(), no_cache});
    ASSERT_TRUE(read.has_value() && read->has_value());
    fresh = std::move(*read);
  }
  std::optional<bool> changed() {
    auto m = repo.read_manifest();
    EXPECT_TRUE(m.has_value()) << m.error().to_string();
    if (!m) return std::nullopt;
    auto c = dirty::working_copy_changed({repo.file_system(), repo.root, repo.config.filter_paths}, *m);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c.value_or(std::nullopt);
  }
  void tree() {
    write(dir / "a.txt", "alpha\n");
    write(dir / "src/b.txt", "beta\n");
    std::filesystem::create_symlink("a.txt", dir / "link");
    for (auto p : {"a.txt", "src/b.txt", "link"}) age(p);
  }
};

TEST_F(QuickStatus, NoManifestIsNeverClean) {
  tree();
  EXPECT_FALSE(clean());
  EXPECT_EQ(changed(), std::nullopt);
}

TEST_F(QuickStatus, UntouchedTreeIsClean) {
  tree();
  record();
  EXPECT_TRUE(clean());
  EXPECT_EQ(changed(), std::optional<bool>(false));
}

TEST_F(QuickStatus, FlagsAndDeclaredSubreposAreNeverClean) {
  tree();
  record(true, false);
  EXPECT_FALSE(clean());
  record(false, true);
  EXPECT_FALSE(clean());
  EXPECT_EQ(changed(), std::optional<bool>(true));  // uncommitted work
  record();
  write(dir / ".vekmodules", "");
  EXPECT_FALSE(clean());
}

TEST_F(QuickStatus, EachKindOfChangeIsFound) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"edit, new time", [](const std::filesystem::path& root) { write(root / "a.txt", "ALPHA\n"); }},
      {"new untracked file", [](const std::filesystem::path& root) { write(root / "src/new", ""); }},
      {"deleted file", [](const std::filesystem::path& root) { std::filesystem::remove(root / "src/b.txt"); }},
      {"link retargeted",
       [](const std::filesystem::path& root) {
         std::filesystem::remove(root / "link");
         std::filesystem::create_symlink("src/b.txt", root / "link");
       }},
      {"exec bit", [](const std::filesystem::path& root) { ::chmod((root / "a.txt").c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "src");
    std::filesystem::remove(dir / "a.txt");
    std::filesystem::remove(dir / "link");
    tree();
    record();
    ASSERT_TRUE(clean()) << c.what;
    c.change(dir.path());
    EXPECT_EQ(changed(), std::optional<bool>(true)) << c.what;
    EXPECT_FALSE(clean()) << c.what;
  }
}

TEST_F(QuickStatus, SameTimeDifferentContentFoundInsideTheRacyWindow) {
  write(dir / "f", "one\n");  // written just now: within 2 s of the manifest
  record();
  struct ::stat st;
  ASSERT_EQ(::lstat((dir / "f").c_str(), &st), 0);
  EXPECT_TRUE(clean());  // racy but unchanged: its content is read and matches
  write(dir / "f", "two\n");
  set_time("f", st);  // same size, same time
  EXPECT_FALSE(clean());
  // The dirty test alone takes an equal time as proof: only the quick status reads it.
  EXPECT_EQ(changed(), std::optional<bool>(false));
}

// Racy entries are compared in the same walk that looks for changes, and again where the walk
// did not reach them; each of these keeps the file's size and time.
TEST_F(QuickStatus, RacyEntriesComparedWhereverTheyAre) {
  struct Case {
    const char* what;
    const char* path;
    std::function<void(const std::filesystem::path&)> change;
    bool clean;
  } cases[] = {
      {"unchanged", "f", [](const std::filesystem::path&) {}, true},
      {"new bytes", "f", [](const std::filesystem::path& p) { write(p, "tw0\n"); }, false},
      {"exec bit", "f", [](const std::filesystem::path& p) { ::chmod(p.c_str(), 0755); }, false},
      {"now a directory", "f",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       false},
      {"ignored, unchanged", "out/f", [](const std::filesystem::path&) {}, true},
      {"ignored, new bytes", "out/f", [](const std::filesystem::path& p) { write(p, "tw0\n"); }, false},
  };
  write(dir / ".vekignore", "out\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "f");
    std::filesystem::remove_all(dir / "out");
    write(dir / c.path, "one\n");  // written just now: racy under the manifest
    auto scan = snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{{c.path, {}}});
    ASSERT_TRUE(scan.has_value());
    ASSERT_TRUE(repo.write_manifest(false, false, *scan, {}).has_value());
    struct ::stat st;
    ASSERT_EQ(::lstat((dir / c.path).c_str(), &st), 0);
    c.change(dir / c.path);
    if (std::filesystem::is_regular_file(dir / c.path)) set_time(c.path, st);
    EXPECT_EQ(clean(), c.clean);
  }
}

// A file is read with as few calls as its expected size allows, yet always whole, whatever
// size it was expected to have.
TEST(ReadFdSized, ReadsTheWholeFileWhateverTheExpectedSize) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{200000}}) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
    write(dir / "f", text);
    for (std::uint64_t expected : {std::uint64_t{0}, std::uint64_t{size / 2}, std::uint64_t{size},
                                   std::uint64_t{size + 1}, std::uint64_t{size * 3 + 7}}) {
      repo::Fd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fd.fd, 0);
      auto bytes = repo::read_fd_sized(fs::posix(), fd.fd, expected);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(as_text(*bytes), text) << size << " expected as " << expected;
    }
  }
}

// Old files recorded by a manifest written within 2 s of their time stay racy under that
// manifest; once verified, the quick status moves its written time on so that later calls
// stop reading them, and never when a racy file differs.
TEST_F(QuickStatus, VerifiedRacyEntriesLeaveTheWindow) {
  for (bool edit : {false, true}) {
    SCOPED_TRACE(edit ? "edited" : "unchanged");
    tree();
    record();
    struct ::stat st;
    ASSERT_EQ(::lstat((dir / "a.txt").c_str(), &st), 0);
    const auto path = repo.manifest_path();
    const std::string recorded = read(path);
    const u128 racy_written = manifest::mtime_ns(st) + 1'000'000'000;
    std::string text;
    for (std::size_t pos = 0; pos < recorded.size();) {
      std::size_t nl = recorded.find('\n', pos);
      std::string line = recorded.substr(pos, nl - pos);
      text += (line.starts_with("# written=") ? "# written=" + manifest::format_u128(racy_written) : line) + "\n";
      pos = nl + 1;
    }
    write(path, text);
    if (edit) {
      write(dir / "a.txt", "ALPHA\n");
      set_time("a.txt", st);  // same size and time: only its content tells
    }
    const u128 before = manifest::now_ns();
    EXPECT_EQ(clean(), !edit);
    const std::string after = read(path);
    EXPECT_EQ(Manifest::lines_without_written(after), Manifest::lines_without_written(text));
    auto m = repo.read_manifest();
    ASSERT_TRUE(m.has_value() && m->has_value());
    if (edit) {
      EXPECT_EQ((*m)->written(), racy_written);
    } else {
      EXPECT_GE((*m)->written(), before);
      EXPECT_TRUE(clean());
    }
    std::filesystem::remove_all(dir / "src");
    std::filesystem::remove(dir / "a.txt");
    std::filesystem::remove(dir / "link");
  }
}

// Files whose time moved but whose content did not (touched, copied back) are read and found
// equal; the quick status then records their present times, so that the next check takes
// them on their metadata alone and reads nothing. An edit among them is found and leaves the
// manifest as it was; the times recorded still catch a later edit.
TEST_F(QuickStatus, TouchedUnchangedFilesAreRecordedWithTheirNewTimes) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> also;  // besides moving both files' times
    bool clean;
  } cases[] = {
      {"touched only", [](const std::filesystem::path&) {}, true},
      {"touched, one edited to the same size", [](const std::filesystem::path& r) { write(r / "a.txt", "ALPHA\n"); },
       false},
      {"touched, one new file", [](const std::filesystem::path& r) { write(r / "src/new", ""); }, false},
  };
  const std::vector<std::string> files = {"a.txt", "src/b.txt"};
  auto entry_time = [&](const std::string& rel) -> std::optional<u128> {
    auto m = repo.read_manifest();
    if (!m || !*m) return std::nullopt;
    const ManifestEntry* e = (*m)->find(rel);
    if (!e) return std::nullopt;
    return e->mtime_ns;
  };
  auto file_time = [&](const std::string& rel) {
    struct ::stat st;
    EXPECT_EQ(::lstat((dir / rel).c_str(), &st), 0);
    return manifest::mtime_ns(st);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "src");
    std::filesystem::remove(dir / "a.txt");
    std::filesystem::remove(dir / "link");
    tree();
    record();
    ASSERT_TRUE(clean());
    for (const auto& f : files) age(f, 50);  // a new time, well outside the racy window
    c.also(dir.path());
    const std::string before = read(repo.manifest_path());
    EXPECT_EQ(clean(), c.clean);
    if (!c.clean) {
      EXPECT_EQ(read(repo.manifest_path()), before);  // nothing recorded over a difference
      continue;
    }
    for (const auto& f : files) EXPECT_EQ(entry_time(f), std::optional<u128>(file_time(f))) << f;
    auto m = repo.read_manifest();
    ASSERT_TRUE(m.has_value() && m->has_value());
    // Apart from the times, the manifest says what it said.
    const Manifest old = Manifest::parse(before);
    ASSERT_EQ((*m)->entries().size(), old.entries().size());
    for (const auto& [path, was] : old.entries()) {
      ManifestEntry expected = was;
      if (std::find(files.begin(), files.end(), std::string(path)) != files.end())
        expected.mtime_ns = file_time(std::string(path));
      const ManifestEntry* now = (*m)->find(path);
      ASSERT_NE(now, nullptr) << path;
      EXPECT_TRUE(*now == expected) << path;
    }
    EXPECT_EQ((*m)->conflicted, old.conflicted);
    EXPECT_EQ((*m)->uncommitted, old.uncommitted);
    dirty::Retimed retimed;
    auto differs =
        dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths}, **m, true, 0, &retimed);
    ASSERT_TRUE(differs.has_value());
    EXPECT_FALSE(*differs);
    EXPECT_TRUE(retimed.files.empty());  // nothing read again: every time is the recorded one
    EXPECT_TRUE(clean());
    // The recorded times vouch only for what they recorded: an edit is still found.
    write(dir / "src/b.txt", "BETA\n");
    EXPECT_FALSE(clean());
  }
}

// The walk decides with one thread on a small tree and with several on a large one: both give
// the same answer, for racy files (small ones read on the stack, large ones not) and for files
// judged by their metadata.
TEST_F(QuickStatus, OneWalkerThreadOrManyGiveTheSameAnswer) {
  const std::string big(40000, 'b');
  struct Case {
    const char* what;
    bool racy;
    std::function<void(const std::filesystem::path&)> change;
    bool differs;
  } cases[] = {
      {"unchanged", false, [](const std::filesystem::path&) {}, false},
      {"unchanged, racy", true, [](const std::filesystem::path&) {}, false},
      {"small file, same size and time", true, [](const std::filesystem::path& r) { write(r / "d2/f3", "F3\n"); }, true},
      {"large file, same size and time", true,
       [&](const std::filesystem::path& r) { write(r / "d1/big", std::string(big.size() - 1, 'b') + "c"); }, true},
      {"large file grew", true, [&](const std::filesystem::path& r) { write(r / "d1/big", big + "b"); }, true},
      {"small file, new time", false, [](const std::filesystem::path& r) { write(r / "d0/f1", "F1\n"); }, true},
      {"new file deep down", false, [](const std::filesystem::path& r) { write(r / "d3/e/new", ""); }, true},
      {"deleted file", false, [](const std::filesystem::path& r) { std::filesystem::remove(r / "d3/f0"); }, true},
      {"exec bit", false, [](const std::filesystem::path& r) { ::chmod((r / "d2/f2").c_str(), 0755); }, true},
      {"new nested repository", false, [](const std::filesystem::path& r) { write(r / "d1/sub/.git/HEAD", ""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int d = 0; d < 4; ++d) std::filesystem::remove_all(dir / ("d" + std::to_string(d)));
    std::vector<std::string> files;
    for (int d = 0; d < 4; ++d)
      for (int f = 0; f < 4; ++f) files.push_back("d" + std::to_string(d) + "/f" + std::to_string(f));
    for (const auto& f : files) write(dir / f, f.substr(3) + "\n");
    files.push_back("d1/big");
    write(dir / "d1/big", big);
    if (!c.racy)
      for (const auto& f : files) age(f);
    record();
    std::map<std::string, struct ::stat> times;
    for (const auto& f : files) ::lstat((dir / f).c_str(), &times[f]);
    c.change(dir.path());
    if (c.racy)
      for (const auto& [f, st] : times)
        if (std::filesystem::is_regular_file(dir / f)) set_time(f, st);
    auto m = repo.read_manifest();
    ASSERT_TRUE(m.has_value() && m->has_value());
    for (unsigned threads : {1u, 4u}) {
      auto differs = dirty::working_copy_differs({repo.file_system(), repo.root, repo.config.filter_paths}, **m, true, threads);
      ASSERT_TRUE(differs.has_value());
      EXPECT_EQ(*differs, c.differs) << threads << " threads";
    }
  }
}

TEST_F(QuickStatus, RecordedPathsThatWereNotWalked) {
  tree();
  write(dir / "build/out", "o\n");
  age("build/out");
  write(dir / ".vekignore", "build\n");
  age(".vekignore");
  // A tracked file that an ignore file excludes: in the manifest, but never walked.
  auto all = snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{{"build/out", {}}});
  ASSERT_TRUE(all.has_value());
  ASSERT_TRUE(repo.write_manifest(false, false, *all, {}).has_value());
  EXPECT_EQ(changed(), std::optional<bool>(false));
  age("build/out", 50);  // another time, same content: read and found equal
  EXPECT_EQ(changed(), std::optional<bool>(false));
  write(dir / "build/out", "O\n");
  EXPECT_EQ(changed(), std::optional<bool>(true));
}

// A tracked path the walk never reaches (here an ignored one) is judged from its recorded
// entry: by the rows of a manifest already read, and by the index of the quick status that
// reads the manifest itself. Both must give the same answer.
TEST_F(QuickStatus, UnwalkedRecordedPathsJudgedAlikeByRowsAndIndex) {
  tree();
  write(dir / ".vekignore", "build\n");
  age(".vekignore");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool clean;
  } cases[] = {
      {"untouched", [] {}, true},
      {"time moved, same content", [&] { age("build/out", 50); }, true},
      {"same size, other content", [&] { write(dir / "build/out", "O\n"); }, false},
      {"removed", [&] { std::filesystem::remove(dir / "build/out"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / "build/out", "o\n");
    age("build/out");
    auto all = snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{{"build/out", {}}});
    ASSERT_TRUE(all.has_value());
    ASSERT_TRUE(repo.write_manifest(false, false, *all, {}).has_value());
    c.change();
    EXPECT_EQ(changed(), std::optional<bool>(!c.clean));  // from the rows, which it caches
    repo.manifest_cache.reset();
    EXPECT_EQ(clean(), c.clean);  // from the index
    EXPECT_EQ(clean(), c.clean);  // and again, after any times it recorded
  }
}

TEST_F(QuickStatus, TrackedPathBehindANewLinkIsNotReadOutside) {
  TempDir outside;
  write(dir / "d/f", "same\n");
  write(outside / "f", "same\n");
  record();  // d/f is racy: the quick status reads it
  std::filesystem::remove_all(dir / "d");
  std::filesystem::create_symlink(outside.path(), dir / "d");
  EXPECT_FALSE(clean());
  // Every reader of tracked paths goes through Beneath, which refuses the link on the way.
  repo::Beneath beneath(fs::posix(), dir.path());
  struct ::stat st;
  EXPECT_FALSE(beneath.lstat("d/f", st));
  EXPECT_FALSE(beneath.read("d/f").has_value());
  EXPECT_TRUE(beneath.lstat("d", st));  // the link itself is fine
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(beneath.read("d").has_value());  // but not read through
  EXPECT_FALSE(beneath.lstat("../x", st));
  write(dir / "e/g", "g");
  auto g = beneath.read("e/g");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(as_text(*g), "g");
}

TEST_F(QuickStatus, RefreshKeepsWrittenAndSetsKeys) {
  tree();
  record(false, true);
  std::string before = read(repo.manifest_path());
  std::string key(64, 'c');
  ASSERT_TRUE(snapshot::refresh_manifest(repo, true, {{"src/b.txt", key}, {"absent", key}}).has_value());
  std::string after = read(repo.manifest_path());
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
      auto nl = s.find('\n', pos);
      out.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  };
  auto b = lines(before), a = lines(after);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a[0], "# conflicted=1");
  EXPECT_EQ(a[1], "# uncommitted=0");
  EXPECT_EQ(a[2], b[2]);  // the written line is kept
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (a[i].ends_with("\tsrc/b.txt")) {
      std::string expected = b[i];
      std::size_t f5 = 0;
      for (int k = 0; k < 4; ++k) f5 = expected.find('\t', f5) + 1;
      expected.replace(f5, 1, key);  // "-" before
      EXPECT_EQ(a[i], expected);
    } else {
      EXPECT_EQ(a[i], b[i]);
    }
  }
  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->find("src/b.txt")->graph_key, key);

  // Without a manifest the working copy is scanned into a new one.
  repo.forget_manifest();
  ASSERT_TRUE(snapshot::refresh_manifest(repo, false, {}).has_value());
  auto fresh = repo.read_manifest();
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_FALSE((*fresh)->uncommitted);
  EXPECT_EQ((*fresh)->entries().size(), 3u);
}

// A commit writes its refreshed manifest beside the operation's syncs and puts it in place once
// the operation is recorded: until then the manifest is the old one, and what goes in place is
// what the refresh in one step writes, from the manifest in memory or from the file.
TEST_F(QuickStatus, StagedRefreshPlacesWhatTheRefreshWrites) {
  tree();
  record(false, true);
  const std::string before = read(repo.manifest_path());
  const std::string key(64, 'c');
  const std::unordered_map<std::string, std::string> keys = {{"src/b.txt", key}, {"absent", key}};
  for (bool in_memory : {false, true})
    for (bool conflicted : {false, true}) {
      SCOPED_TRACE(std::string(in_memory ? "in memory" : "from the file") + (conflicted ? ", conflicted" : ""));
      auto start = [&] {
        write(repo.manifest_path(), before);
        repo.manifest_cache.reset();
        if (in_memory) {
          ASSERT_TRUE(repo.read_manifest().has_value());
        }
        EXPECT_EQ(repo.manifest_cache.has_value(), in_memory);
      };
      start();
      ASSERT_TRUE(snapshot::refresh_manifest(repo, conflicted, keys).has_value());
      const std::string whole = read(repo.manifest_path());
      EXPECT_NE(whole, before);
      start();
      auto staged = snapshot::stage_refreshed_manifest(repo, conflicted, keys);
      ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
      ASSERT_TRUE(staged->has_value());
      EXPECT_EQ(read(repo.manifest_path()), before);
      ASSERT_TRUE(snapshot::place_refreshed_manifest(repo, conflicted, std::move(*staged)).has_value());
      EXPECT_EQ(read(repo.manifest_path()), whole);
    }
  // Without a manifest nothing is staged, and placing scans the working copy into a new one.
  repo.forget_manifest();
  auto none = snapshot::stage_refreshed_manifest(repo, false, keys);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(snapshot::place_refreshed_manifest(repo, false, std::nullopt).has_value());
  auto fresh = repo.read_manifest();
  ASSERT_TRUE(fresh.has_value() && fresh->has_value());
  EXPECT_FALSE((*fresh)->uncommitted);
  EXPECT_EQ((*fresh)->entries().size(), 3u);
}

// The refresh without a manifest in memory reads the file a block at a time and writes as it
// reads: lines cut by a block's end, carriage returns, a last line without a line feed and lines
// longer than a block must come out as the whole-text rewrite makes them.
TEST_F(QuickStatus, RefreshReadInBlocksWritesWhatTheWholeTextRewriteWrites) {
  const std::string key(64, 'k');
  auto entry = [](const std::string& path, const std::string& graph_key, const std::string& end) {
    return "3\t5\t" + std::string(64, 'd') + "\t-\t" + graph_key + "\t-\t" + path + end;
  };
  // The rewrite as a whole text: each line without "\n" (and a "\r" before it) is the header
  // set, the key put in when the path is named, or the line itself; each ends in "\n".
  auto expected = [&](const std::string& text, bool conflicted, const std::map<std::string, std::string>& keys) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.starts_with("# conflicted=")) line = conflicted ? "# conflicted=1" : "# conflicted=0";
      else if (line.starts_with("# uncommitted=")) line = "# uncommitted=0";
      else if (std::count(line.begin(), line.end(), '\t') == 6) {
        std::vector<std::string> fields;
        std::size_t from = 0;
        for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
          fields.push_back(line.substr(from, tab - from));
        fields.push_back(line.substr(from));
        if (auto k = keys.find(fields[6]); k != keys.end()) {
          fields[4] = k->second;
          line.clear();
          for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "\t" : "") + fields[i];
        }
      }
      out += line + "\n";
    }
    return out;
  };
  std::map<std::string, std::string> keys;
  std::string big = "# conflicted=0\n# uncommitted=1\r\n# written=77\n";
  for (int i = 0; big.size() < (std::size_t{5} << 19); ++i) {  // past two blocks of 1 MiB
    const std::string path = "dir/" + std::string(static_cast<std::size_t>(20 + i % 90), 'p') + std::to_string(i);
    if (i % 211 == 0) keys.emplace(path, key);
    big += entry(path, i % 3 ? "-" : std::string(64, 'g'), i % 7 == 0 ? "\r\n" : "\n");
    if (i % 5000 == 0) big += "# uncommitted=1\n";
  }
  const std::string long_path = "long/" + std::string(std::size_t{3} << 19, 'x');  // longer than a block
  keys.emplace(long_path, key);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"blocks", big + entry(long_path, "-", "\n") + entry("tail", "-", "")},
      {"one long line", entry(long_path, "-", "\r\n") + "# conflicted=1"},
      {"empty", ""},
  };
  for (const auto& [name, text] : texts)
    for (bool conflicted : {false, true}) {
      SCOPED_TRACE(name + (conflicted ? " conflicted" : ""));
      std::filesystem::create_directories(repo.manifest_path().parent_path());
      write(repo.manifest_path(), text);
      repo.manifest_cache.reset();
      std::unordered_map<std::string, std::string> named(keys.begin(), keys.end());
      named.emplace("absent", key);
      ASSERT_TRUE(snapshot::refresh_manifest(repo, conflicted, named).has_value());
      EXPECT_TRUE(read(repo.manifest_path()) == expected(text, conflicted, keys));
    }
}

// Two scans of one working copy, entry by entry.
void expect_same_scans(const ScanMap& quick, const ScanMap& full) {
  ASSERT_EQ(quick.size(), full.size());
  for (auto q = quick.begin(), f = full.begin(); q != quick.end(); ++q, ++f) {
    SCOPED_TRACE(std::string(q->first));
    EXPECT_EQ(q->first, f->first);
    const ScannedEntry& a = q->second;
    const ScannedEntry& b = f->second;
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.stat, b.stat);
    EXPECT_EQ(a.executable, b.executable);
    EXPECT_EQ(a.digest, b.digest);
    EXPECT_EQ(a.content_hash, b.content_hash);
    EXPECT_EQ(a.graph_key, b.graph_key);
    EXPECT_EQ(a.clean, b.clean);
    EXPECT_EQ(a.unread, b.unread);
    EXPECT_EQ(*a.content, *b.content);
  }
}

// A status that snapshots after its quick check found the tree changed gives the snapshot's
// walk the files that check found as recorded; the walk takes those as found rather than asking
// their metadata again. Held to the scan of a freshly read manifest, which asks every file.
TEST_F(QuickStatus, ScanAfterTheQuickCheckIsTheScanOfAFreshRead) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      // The walk does not stop at a missing file: it goes over every other one.
      {"deleted file", [&] { std::filesystem::remove(dir / "d1/f03.txt"); }},
      {"edit, same size", [&] { write(dir / "d2/f05.txt", "F 2 5\n"); }},
      {"new untracked file", [&] { write(dir / "d0/new.txt", "new\n"); }},
      {"exec bit", [&] { ::chmod((dir / "d1/f07.txt").c_str(), 0755); }},
      {"file made a link",
       [&] {
         std::filesystem::remove(dir / "d2/f01.txt");
         std::filesystem::create_symlink("f02.txt", dir / "d2/f01.txt");
       }},
      {"touched, same bytes, and a file deleted",
       [&] {
         age("d0/f04.txt", 50);
         std::filesystem::remove(dir / "d2/f09.txt");
       }},
      {"racy entry and a file deleted", [&] { std::filesystem::remove(dir / "d0/f00.txt"); }},
  };
  std::size_t found_in_all = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "d0");
    std::filesystem::remove_all(dir / "d1");
    std::filesystem::remove_all(dir / "d2");
    for (int d = 0; d < 3; ++d)
      for (int f = 0; f < 10; ++f) {
        const std::string rel = "d" + std::to_string(d) + "/f0" + std::to_string(f) + ".txt";
        write(dir / rel, "f " + std::to_string(d) + " " + std::to_string(f) + "\n");
        age(rel);
      }
    std::filesystem::create_symlink("f00.txt", dir / "d0/link");
    age("d0/link");
    // One case records a file within the racy window of the manifest's written time.
    if (std::string_view(c.what).starts_with("racy")) age("d1/f02.txt", 0);
    record();
    repo.manifest_cache.reset();
    c.change();
    std::optional<ScanManifest> taken, fresh;
    ASSERT_NO_FATAL_FAILURE(check_then_read(taken, fresh));
    const ScanManifest& after_check = *taken;

    // What it marks is a regular file of the row's size, time and executable bit, outside the
    // racy window.
    std::uint32_t place = 0;
    std::size_t found = 0;
    after_check.each_in_order([&](std::string_view path, const ScanManifest::Row& row) {
      if (after_check.found_as_recorded(place++)) {
        ++found;
        struct ::stat st;
        EXPECT_EQ(::lstat((dir / std::string(path)).c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), row.size()) << path;
        EXPECT_EQ(manifest::mtime_ns(st), row.mtime_ns()) << path;
        EXPECT_EQ((st.st_mode & 0111) != 0, row.executable()) << path;
        EXPECT_LT(row.mtime_ns() + kRacyWindowNs, after_check.written()) << path;
      }
      return true;
    });
    std::uint32_t fresh_place = 0;
    fresh->each_in_order([&](std::string_view, const ScanManifest::Row&) {
      EXPECT_FALSE(fresh->found_as_recorded(fresh_place++));
      return true;
    });
    found_in_all += found;

    auto quick = snapshot::scan_working_copy(repo, std::move(taken), TrackedMap{});
    auto full = snapshot::scan_working_copy(repo, std::move(fresh), TrackedMap{});
    ASSERT_TRUE(quick.has_value() && full.has_value());
    expect_same_scans(*quick, *full);
  }
  // The walks that went over the whole tree found most files as recorded.
  EXPECT_GE(found_in_all, std::size_t{3 * 25});
}

// Files recorded within the racy window are read by the quick check; those it found to be
// their rows' bytes, time unchanged, are handed to the snapshot's walk, which takes them as
// clean on their graph keys instead of reading them again. Held to the scan of a freshly read
// manifest, which reads every racy file.
TEST_F(QuickStatus, RacyFilesTheQuickCheckReadAreScannedAsAFreshReadWouldScanThem) {
  const auto key_of = [](std::string_view path) { return hash::blake3(as_bytes(path)); };
  // The base's graph keys: every file's, but for one whose key is no longer the base's.
  const GraphKeyPass keys = [&]() -> GraphKeyCursor {
    return [&](std::string_view path, const Hash& key) { return path != "r/stale.txt" && key == key_of(path); };
  };
  // A deletion does not stop the check's walk, which reads every racy file.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::size_t read_as_recorded;  // racy files the check found as their rows record them
  } cases[] = {
      {"a file deleted", [&] { std::filesystem::remove(dir / "old/f2.txt"); }, 5},
      {"a racy file touched, a file deleted",
       [&] {
         age("r/f1.txt", 1);
         std::filesystem::remove(dir / "old/f2.txt");
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "old");
    std::filesystem::remove_all(dir / "r");
    for (int f = 0; f < 6; ++f) {
      const std::string rel = "old/f" + std::to_string(f) + ".txt";
      write(dir / rel, "old " + std::to_string(f) + "\n");
      age(rel);
    }
    // Recorded a moment ago: within the racy window of the manifest written next.
    for (const std::string rel : {"r/f0.txt", "r/f1.txt", "r/f2.txt", "r/f3.txt", "r/stale.txt"})
      write(dir / rel, "racy " + rel + "\n");
    auto scan = snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{});
    ASSERT_TRUE(scan.has_value()) << scan.error().to_string();
    for (auto& [path, e] : *scan) e.graph_key = key_of(path);
    ASSERT_TRUE(repo.write_manifest(false, false, *scan, {}).has_value());
    repo.manifest_cache.reset();
    c.change();
    std::optional<ScanManifest> taken, fresh;
    ASSERT_NO_FATAL_FAILURE(check_then_read(taken, fresh));

    std::uint32_t place = 0;
    std::size_t read_as_recorded = 0;
    (*taken).each_in_order([&](std::string_view path, const ScanManifest::Row&) {
      if ((*taken).found_by_content(place++)) {
        ++read_as_recorded;
        EXPECT_TRUE(path.starts_with("r/")) << path;
      }
      return true;
    });
    EXPECT_EQ(read_as_recorded, c.read_as_recorded);

    auto quick = snapshot::scan_working_copy(repo, std::move(taken), TrackedMap{}, keys);
    auto full = snapshot::scan_working_copy(repo, std::move(fresh), TrackedMap{}, keys);
    ASSERT_TRUE(quick.has_value() && full.has_value());
    expect_same_scans(*quick, *full);
    // The file whose key the base lost is read after all, by both.
    auto stale = quick->find("r/stale.txt");
    ASSERT_NE(stale, quick->end());
    EXPECT_FALSE(stale->second.clean);
    EXPECT_EQ(*stale->second.content, to_bytes(std::string("racy r/stale.txt\n")));
  }
}

}  // namespace
}  // namespace vek

namespace vek {
namespace {

TEST(ClearWriteBits, FileLosesWriteBitsLinkTargetIsUntouched) {
  testing::TempDir dir;
  testing::TempDir outside;
  testing::write(dir / "f", "x");
  testing::write(outside / "target", "t");
  ::chmod((dir / "f").c_str(), 0664);
  ::chmod((outside / "target").c_str(), 0664);
  std::filesystem::create_symlink(outside / "target", dir / "link");
  ASSERT_TRUE(repo::clear_write_bits(dir / "f").has_value());
  ASSERT_TRUE(repo::clear_write_bits(dir / "link").has_value());
  struct ::stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_EQ(::stat((outside / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);  // outside the working copy: never changed
  EXPECT_FALSE(repo::clear_write_bits(dir / "missing").has_value());
}

}  // namespace
}  // namespace vek
