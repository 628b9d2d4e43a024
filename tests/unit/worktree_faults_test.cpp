// The working copy read through the file-system layer: the walk, the scan, the dirty test, the
// manifest, hooks and path locks each meet an injected failure with a clear error or the slow
// path, and lose nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/hooks.hpp"
#include "core/repo/repo.hpp"
#include "core/store/blob_hash.hpp"
#include "core/worktree/dirty.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/path_locks.hpp"
#include "core/worktree/walk.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using Op = fs::FaultyFs::Op;
using testing::read;
using testing::TempDir;
using testing::write;

// Tests that put failures into the file-system layer while a real repository in a temporary
// directory is walked, scanned, compared, locked or has a hook run. The fixture opens that
// repository through one faulty layer, so a fault set on it reaches the code that runs through the
// repository as well as helpers handed the layer directly. Tests mostly take a sound result first,
// inject a fault by operation, path and number of calls to let through, and check that the outcome
// is an error or a cautious answer. Faults stay in force until cleared, so a test clears them
// before it expects a sound result again.
class WorktreeFaults : public ::testing::Test {
 protected:
  // Order matters here: members are built top to bottom, and make() uses the directory, the
  // environment and the faulty layer, so repo must come last. It is also destroyed first, while
  // the layer it was opened with still exists.
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / ".user-home").c_str()};
  fs::FaultyFs faulty;
  Repo repo = make();

  Repo make() {
    auto made = repo::init(dir.path());
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot stand in
    // a function that returns a Repo.
    EXPECT_TRUE(made.has_value()) << made.error().to_string();
    auto r = Repo::open(dir.path(), faulty);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return std::move(*r);
  }
  // Moves the file's time `ago` seconds into the past.
  void age(const std::string& rel, int ago) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    // The new time counts back from now, not from the file's present time: age 100 followed by age
    // 50 moves the file about 50 seconds forward. Access and modification time are both set to it.
    t[0].tv_sec -= ago;
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / rel).c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  Result<ScanMap> scan() { return snapshot::scan_working_copy(repo, std::nullopt, TrackedMap{}); }
  // Scans the working copy and writes its manifest.
  void record() {
    auto scanned = scan();
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(scanned.has_value()) << scanned.error().to_string();
    ASSERT_TRUE(repo.write_manifest(false, false, *scanned, {}).has_value());
  }
};

struct Walked {
  std::vector<std::string> entries;
  std::vector<std::string> errors;
};

// Gathers entries and errors side by side. The root is left out, and so is what is_vek_entry picks
// out.
Walked walk_through(fs::FileSystem& fs, const stdfs::path& root) {
  Walked out;
  repo::WalkSettings settings{root, [](const repo::WalkEntry& e) { return !repo::is_vek_entry(e); }};
  settings.fs = &fs;
  repo::walk_sequential(settings, [&](const repo::WalkEvent& ev) {
    if (!ev) out.errors.push_back(ev.error().text);
    else if (!ev->is_root) out.entries.push_back(ev->rel);
    // Returned after an error too, so that the entries beyond a failure are still gathered.
    return repo::WalkControl::Continue;
  });
  // Sorted so that comparisons do not depend on the order in which a directory lists its names.
  std::sort(out.entries.begin(), out.entries.end());
  return out;
}

TEST_F(WorktreeFaults, WalkTellsWhatItCouldNotReadAndWalksTheRest) {
  write(dir / "kept.txt", "k\n");
  write(dir / "deepdir/inner.txt", "i\n");
  write(dir / "other/.vekignore", "*.o\n");
  write(dir / "other/x.o", "o\n");
  const Walked whole = walk_through(faulty, dir.path());
  ASSERT_TRUE(whole.errors.empty()) << whole.errors.front();
  // other/x.o is absent because the ignore file beside it excludes *.o; the ignore file itself is
  // listed.
  ASSERT_EQ(whole.entries, (std::vector<std::string>{"deepdir", "deepdir/inner.txt", "kept.txt", "other",
                                                     "other/.vekignore"}));
  struct Case {
    const char* name;
    // The last two numbers are the calls let through and the failures to give: 0, 1 fails the
    // open, while 1, 1 lets the open pass and fails the read after it.
    fs::FaultyFs::Fault fault;
    std::string error;          // the start of the one error
    std::string missing_entry;  // what the failure hides from the walk
  } cases[] = {
      {"directory not opened", {Op::Read, "/deepdir", 0, 1}, "cannot read directory " + (dir / "deepdir").string(),
       "deepdir/inner.txt"},
      {"listing not read", {Op::Read, "/deepdir", 1, 1}, "cannot read directory " + (dir / "deepdir").string(),
       "deepdir/inner.txt"},
      {"ignore file not opened", {Op::Read, "other/.vekignore", 0, 1},
       "cannot read ignore file " + (dir / "other/.vekignore").string(), ""},
      {"ignore file not read", {Op::Read, "other/.vekignore", 1, 1},
       "cannot read ignore file " + (dir / "other/.vekignore").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faulty.clear();
    faulty.inject(c.fault);
    // Taken after clear(), so the later check measures this case's failures alone.
    const int before = faulty.failures();
    const Walked w = walk_through(faulty, dir.path());
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_TRUE(w.errors[0].starts_with(c.error)) << w.errors[0];
    EXPECT_EQ(faulty.failures(), before + 1);
    // Only the entries of the sound walk are looked for, each exactly once. With its ignore file
    // unread, other/x.o may turn up as well, and that is not held against the walk.
    for (const auto& e : whole.entries) {
      if (e == c.missing_entry) continue;
      EXPECT_EQ(std::ranges::count(w.entries, e), 1) << e;
    }
  }
  EXPECT_EQ(read(dir / "deepdir/inner.txt"), "i\n");
}

TEST_F(WorktreeFaults, ScanNamesTheFileItCannotReadAndLeavesItAlone) {
  write(dir / "a.txt", "alpha\n");
  // Large with a NUL at its start: hashed a window at a time, never held.
  {
    auto f = std::fopen((dir / "big.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Extending an empty file fills it with zero bytes, which gives the leading NUL and a length
    // 10 bytes past the streaming limit without writing any data.
    ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(repo::kStreamAbove + 10)), 0);
    std::fclose(f);
  }
  auto whole = scan();
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  // Makes sure the big.bin cases below really meet the windowed path.
  ASSERT_TRUE(whole->at("big.bin").streamed);
  struct Case {
    const char* file;
    int skip;  // calls on the file let through first: its open, then its reads
  } cases[] = {{"a.txt", 0}, {"a.txt", 1}, {"big.bin", 0}, {"big.bin", 1}, {"big.bin", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " after " + std::to_string(c.skip));
    faulty.clear();
    faulty.inject({Op::Read, c.file, c.skip, -1});
    auto failed = scan();
    ASSERT_FALSE(failed.has_value());
    const std::string text = failed.error().to_string();
    EXPECT_NE(text.find(c.file), std::string::npos) << text;
    EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
  }
  faulty.clear();
  EXPECT_EQ(read(dir / "a.txt"), "alpha\n");
  auto again = scan();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // The streamed file is compared by hash, as its content is not held; the small one by its bytes.
  EXPECT_EQ(again->at("big.bin").content_hash, whole->at("big.bin").content_hash);
  EXPECT_EQ(*again->at("a.txt").content, *whole->at("a.txt").content);
}

TEST_F(WorktreeFaults, FileHelpersFailWhereTheirReadFailsAndAgreeOtherwise) {
  write(dir / "f.txt", std::string(100000, 'x'));
  // Each helper gets a descriptor of its own, since reading moves the offset and a shared one
  // would leave the next helper at the end of the file. The open bypasses the layer, so a fault
  // with skip 0 hits the first read.
  auto open = [&] { return repo::Fd(::open((dir / "f.txt").c_str(), O_RDONLY | O_CLOEXEC)); };
  auto plain = [&](fs::FileSystem& fs) -> std::vector<std::string> {
    std::vector<std::string> out;
    auto f1 = open();
    auto bytes = repo::read_fd(fs, f1.fd);
    out.push_back(bytes ? hash::blake3(*bytes).to_hex() : "error");
    auto f2 = open();
    auto sized = repo::read_fd_sized(fs, f2.fd, 100000);
    out.push_back(sized ? hash::blake3(*sized).to_hex() : "error");
    auto f3 = open();
    auto digest = repo::digest_fd(fs, f3.fd);
    out.push_back(digest ? digest->digest.to_hex() : "error");
    auto f4 = open();
    auto blob = repo::hash_file(fs, f4.fd);
    out.push_back(blob ? blob->digest.to_hex() : "error");
    return out;
  };
  const auto through_layer = plain(faulty);
  const std::string expected = hash::blake3(as_bytes(std::string(100000, 'x'))).to_hex();
  EXPECT_EQ(through_layer, std::vector<std::string>(4, expected));
  faulty.inject({Op::Read, "f.txt", 0, -1});
  EXPECT_EQ(plain(faulty), std::vector<std::string>(4, "error"));
  // One failure for each of the four helpers: none tries again after a failed read.
  EXPECT_EQ(faulty.failures(), 4);
}

TEST_F(WorktreeFaults, DirtyTestCannotVouchForAFileItCannotRead) {
  write(dir / "a.txt", "alpha\n");
  write(dir / "b.txt", "beta\n");
  age("a.txt", 100);
  age("b.txt", 100);
  record();
  // The recorded time no longer matches, so only reading the bytes can show that the file is
  // unchanged.
  age("a.txt", 50);  // its time moved, its bytes did not
  auto m = repo.read_manifest();
  ASSERT_TRUE(m.has_value() && m->has_value());
  const dirty::WorkingCopy wc{faulty, repo.root, {}};
  auto differs = dirty::working_copy_differs(wc, **m, true, 1);
  ASSERT_TRUE(differs.has_value()) << differs.error().to_string();
  EXPECT_FALSE(*differs);
  for (const char* op : {"open", "read"}) {
    SCOPED_TRACE(op);
    faulty.clear();
    // std::string makes this a comparison of text, not of pointers. Skip 0 fails the open, 1 the
    // read.
    faulty.inject({Op::Read, "a.txt", op == std::string("open") ? 0 : 1, -1});
    auto failed = dirty::working_copy_differs(wc, **m, true, 1);
    ASSERT_TRUE(failed.has_value()) << failed.error().to_string();
    // The failure comes back as "differs", not as an error: unread bytes cannot be called
    // unchanged.
    EXPECT_TRUE(*failed);
    EXPECT_GE(faulty.failures(), 1);
  }
  faulty.clear();
  // a.txt is readable again and its bytes match, so only the failed stat of b.txt can turn the
  // answer to true.
  faulty.inject({Op::Stat, "b.txt", 0, -1});
  auto unstatted = dirty::working_copy_differs(wc, **m, true, 1);
  ASSERT_TRUE(unstatted.has_value());
  EXPECT_TRUE(*unstatted);
}

TEST_F(WorktreeFaults, AManifestThatCannotBeReadIsAnErrorNotAbsent) {
  // One small manifest, read; one of some 40 KiB, mapped.
  for (int files : {1, 300}) {
    SCOPED_TRACE(files);
    for (int i = 0; i < files; ++i) write(dir / ("f" + std::to_string(i) + ".txt"), "x\n");
    faulty.clear();
    record();
    const auto size = stdfs::file_size(repo.manifest_path());
    // Checks that the two rounds fall on either side of 16 KiB (16 << 10 = 16384 bytes): one file
    // below, 300 at or above.
    ASSERT_EQ(size >= (16u << 10), files > 1) << size;
    std::optional<ManifestCacheCell> cell;
    const ManifestFile file{faulty, repo.manifest_path().parent_path(), cell};
    auto read_ok = manifest::read_file(file);
    // Two layers: the outer value says the read did not fail, the inner one that there is a
    // manifest.
    ASSERT_TRUE(read_ok.has_value() && read_ok->has_value());
    const std::size_t entries = (*read_ok)->entries().size();
    // Emptied so that the next read has to go to the file instead of the manifest kept from the
    // read before.
    cell.reset();
    faulty.inject({Op::Read, "/manifest", 0, -1});
    auto failed = manifest::read_file(file);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("Input/output error"), std::string::npos);
    faulty.clear();
    cell.reset();
    auto again = manifest::read_file(file);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((*again)->entries().size(), entries);
  }
}

TEST_F(WorktreeFaults, QuickStatusStepsAsideWhenItCannotLookForSubrepos) {
  write(dir / "a.txt", "alpha\n");
  age("a.txt", 100);
  record();
  auto clean = snapshot::manifest_status(repo);
  ASSERT_TRUE(clean.has_value()) << clean.error().to_string();
  EXPECT_TRUE(*clean);
  // The test never creates .vekmodules, so the sound run above met a missing file. A stat that
  // fails for another reason leaves open whether there is one.
  faulty.inject({Op::Stat, ".vekmodules", 0, -1});
  auto unsure = snapshot::manifest_status(repo);
  ASSERT_TRUE(unsure.has_value()) << unsure.error().to_string();
  EXPECT_FALSE(*unsure);  // not answered here: the full status looks
  EXPECT_GE(faulty.failures(), 1);
}

TEST_F(WorktreeFaults, AHookThatCannotBeLookedAtFailsRatherThanBeingPassedOver) {
  const stdfs::path hook = repo.repo_dir / "hooks" / "pre-commit";
  write(hook, "#!/bin/sh\necho ran\n");
  // The hook needs its execute bit to be run.
  stdfs::permissions(hook, stdfs::perms::owner_all);
  auto ran = hooks::run(faulty, repo.repo_dir, repo.root, "pre-commit", "{}");
  ASSERT_TRUE(ran.has_value()) << ran.error().to_string();
  EXPECT_TRUE(ran->ran);
  EXPECT_EQ(ran->output, "ran\n");
  faulty.inject({Op::Stat, "hooks/pre-commit", 0, -1});
  auto failed = hooks::run(faulty, repo.repo_dir, repo.root, "pre-commit", "{}");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "running hook pre-commit: Input/output error (os error 5)");
  // A hook that is not there is still no hook at all.
  auto none = hooks::run(faulty, repo.repo_dir, repo.root, "post-commit", "{}");
  // The fault is still set, but its path names pre-commit only, so the lookup of post-commit goes
  // through.
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->ran);
}

TEST_F(WorktreeFaults, LockingAFileWhoseModeCannotBeSetSaysSoAndChangesNothing) {
  write(dir / "art.psd", "pixels\n");
  stdfs::permissions(dir / "art.psd", stdfs::perms::owner_read | stdfs::perms::group_read);
  // The mode is changed by way of the descriptor's path under /proc/self/fd, so the fault names
  // that path and not art.psd.
  faulty.inject({Op::Write, "/proc/self/fd/", 0, -1});
  auto failed = repo::set_writable(dir.path(), "art.psd", true, faulty);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "io: lock art.psd: Input/output error (os error 5)");
  // The permission bits are read instead of a write being tried, because root could write to the
  // file whatever its mode.
  EXPECT_EQ(stdfs::status(dir / "art.psd").permissions() & stdfs::perms::owner_write, stdfs::perms::none);
  faulty.clear();
  ASSERT_TRUE(repo::set_writable(dir.path(), "art.psd", true, faulty).has_value());
  EXPECT_NE(stdfs::status(dir / "art.psd").permissions() & stdfs::perms::owner_write, stdfs::perms::none);
  EXPECT_EQ(read(dir / "art.psd"), "pixels\n");
}

}  // namespace
}  // namespace vek
