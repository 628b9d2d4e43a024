/*
 * Exercises the replacement of files on disk: a new text is written to a temporary file beside the
 * target, synced, renamed over it, and the directory is synced last. The tests look at the
 * directory after success and after a failure at each step, expecting the whole old or the whole
 * new text and no temporary left over. Staged files split that sequence in two, with the rename
 * held back until place. Real calls go through fs::posix, while FaultyFs makes a chosen step fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "core/store/atomic.hpp"
#include "core/store/staged_file.hpp"
#include "store_fixture.hpp"

namespace vek {
namespace {

using testing::names_in;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

TEST(WriteAtomic, ReplacesWholeFileAndLeavesNoTemporary) {
  TempDir t;
  auto target = t.path() / "config";
  // Longer than the new text, so writing over the old file without cutting it short would leave a
  // tail behind.
  write_text(target, "old contents that are longer");
  ASSERT_TRUE(store::write_atomic(target, std::string_view("new"), store::kFileMode, fs::posix()));
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"config"});

  // Empty contents must still produce a file, not be taken as nothing to write.
  ASSERT_TRUE(store::write_atomic(t.path() / "empty", std::string_view(), store::kFileMode, fs::posix()));
  EXPECT_TRUE(std::filesystem::exists(t.path() / "empty"));
  EXPECT_EQ(std::filesystem::file_size(t.path() / "empty"), 0u);
}

TEST(WriteAtomic, ModesFollowTheUmaskAndSecretsStayPrivate) {
  TempDir t;
  // The umask belongs to the whole process, so it is set to a known value for the two writes and
  // put back before the modes are checked. With 022, group and others lose write permission, which
  // gives 0644; the secret file stays at 0600.
  mode_t old = umask(022);
  ASSERT_TRUE(store::write_atomic(t.path() / "plain", std::string_view("x"), store::kFileMode, fs::posix()));
  ASSERT_TRUE(store::write_atomic(t.path() / "secret", std::string_view("k"), store::kSecretFileMode, fs::posix()));
  umask(old);
  struct stat st;
  ASSERT_EQ(::stat((t.path() / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((t.path() / "secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, MissingDirectoryIsNotFound) {
  TempDir t;
  auto target = t.path() / "nope" / "file";
  auto r = store::write_atomic(target, std::string_view("x"), store::kFileMode, fs::posix());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found());
  // Compares only the start of the message, leaving room for further text after the system's
  // reason.
  EXPECT_TRUE(r.error().message.starts_with("write " + target.string() + ": No such file or directory"))
      << r.error().message;
}

TEST(WriteAtomic, UnwritableDirectoryLeavesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir t;
  auto dir = t.path() / "ro";
  std::filesystem::create_directory(dir);
  // Read and execute without write: the directory can be entered and listed, but no temporary file
  // can be created in it.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto r = store::write_atomic(dir / "f", std::string_view("x"), store::kFileMode, fs::posix());
  // Write permission returns before the first assertion, so the directory can be removed again
  // even if the test ends early.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("write " + (dir / "f").string() + ": "));
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(WriteAtomic, TemporaryNamesAreRecognised) {
  TempDir t;
  // A temporary for a target is a dot, the target's name, .tmp- and 12 lowercase hex digits. The
  // other accepted forms start with tmp- or sigs-tmp- and carry 16 digits, with .pack allowed
  // after the former.
  std::string a = "." + std::string("config") + ".tmp-0123456789ab";
  EXPECT_TRUE(store::is_temporary_name(a));
  EXPECT_TRUE(store::is_temporary_name("tmp-0123456789abcdef"));
  EXPECT_TRUE(store::is_temporary_name("tmp-0123456789abcdef.pack"));
  EXPECT_TRUE(store::is_temporary_name("sigs-tmp-0123456789abcdef"));
  // Near misses that must not be taken for leftovers: ordinary names, too few digits, another
  // prefix and uppercase hex.
  for (std::string_view ok : {"config", ".config", "tmp-123", ".config.tmp-0123", "pack-0123456789abcdef.idx",
                              ".config.tmp-0123456789AB"})
    EXPECT_FALSE(store::is_temporary_name(ok)) << ok;
}

struct FaultCase {
  const char* name;
  fs::FaultyFs::Op op;
  // Differs for the directory sync, because by then the write itself has gone through and only its
  // durability is in doubt.
  const char* prefix;  // of the error message
};

class WriteAtomicFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(WriteAtomicFaults, FailedStepLeavesOldFileAndNoTemporary) {
  const FaultCase& c = GetParam();
  TempDir t;
  auto target = t.path() / "head";
  write_text(target, "old");
  fs::FaultyFs ffs;
  ffs.inject({c.op, ""});
  auto r = store::write_atomic(target, std::string_view("new"), store::kFileMode, ffs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_TRUE(r.error().message.starts_with(std::string(c.prefix) + target.string() + ": Input/output error"))
      << r.error().message;
  // The directory is synced after the rename, so this is the one failing step that finds the new
  // text already in place. The earlier steps fail before the target is touched.
  if (c.op == fs::FaultyFs::Op::SyncDir) {
    EXPECT_EQ(read_text(target), "new");  // in place, but perhaps not durable: still reported
  } else {
    EXPECT_EQ(read_text(target), "old");
  }
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"head"});
}

// The last argument turns each case's name into part of the test name, so the names may hold only
// letters, digits and underscores, and must differ.
INSTANTIATE_TEST_SUITE_P(Steps, WriteAtomicFaults,
                         ::testing::Values(FaultCase{"create", fs::FaultyFs::Op::Create, "write "},
                                           FaultCase{"write", fs::FaultyFs::Op::Write, "write "},
                                           FaultCase{"fsync", fs::FaultyFs::Op::Sync, "write "},
                                           FaultCase{"rename", fs::FaultyFs::Op::Rename, "write "},
                                           FaultCase{"dirsync", fs::FaultyFs::Op::SyncDir, "sync the directory of "}),
                         [](const auto& info) { return std::string(info.param.name); });

// A staged file is synced but not in place: the target keeps its old text until `place`, a
// dropped one leaves nothing behind, and a placed one survives a crash at once.
TEST(StagedFile, InPlaceOnlyOncePlacedAndDurableThen) {
  // Drop does nothing and leaves the cleanup to the destructor, while Discard asks for it
  // explicitly; both must end the same way. The inner block below exists so that the staged file
  // is destroyed before the directory is checked.
  enum class End { Place, Drop, Discard };
  for (End end : {End::Place, End::Drop, End::Discard}) {
    SCOPED_TRACE(static_cast<int>(end));
    TempDir t;
    auto target = t.path() / "head";
    write_text(target, "old");
    std::filesystem::create_directories(t.path() / "backups");
    fs::FaultyFs ffs;
    ffs.set_skip_sync(true);
    ffs.crash_after(1000, t.path() / "backups");
    {
      auto staged = store::stage_atomic(target, "new", store::kFileMode, ffs);
      ASSERT_TRUE(staged) << staged.error().to_string();
      EXPECT_TRUE(staged->pending());
      EXPECT_EQ(read_text(target), "old");
      EXPECT_EQ(names_in(t.path()).size(), 3u);  // backups, head and the temporary file
      if (end == End::Place) {
        ASSERT_TRUE(staged->place());
        EXPECT_FALSE(staged->pending());
        ASSERT_TRUE(staged->place());  // placing twice is harmless
      } else if (end == End::Discard) {
        staged->discard();
      }
    }
    // In the Place case the destructor has also run by now, and it must not have taken the placed
    // file away.
    EXPECT_EQ(read_text(target), end == End::Place ? "new" : "old");
    EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"backups", "head"}));
    // With the count at 0 the next operation has to fail, which the touch confirms. The target
    // must read the same after that simulated crash as before it.
    ffs.crash_after(0, t.path() / "backups");
    EXPECT_FALSE(ffs.touch(target));
    EXPECT_EQ(read_text(target), end == End::Place ? "new" : "old");
  }
}

// A failed placing reports the step as write_atomic does and leaves no temporary file; after a
// failed directory sync the new text is there but reported as perhaps not durable.
TEST(StagedFile, FailedPlacingIsReported) {
  for (auto [op, prefix] : {std::pair{fs::FaultyFs::Op::Rename, "write "},
                            std::pair{fs::FaultyFs::Op::SyncDir, "sync the directory of "}}) {
    SCOPED_TRACE(prefix);
    TempDir t;
    auto target = t.path() / "head";
    write_text(target, "old");
    fs::FaultyFs ffs;
    auto staged = store::stage_atomic(target, "new", store::kFileMode, ffs);
    ASSERT_TRUE(staged);
    // Injected only after staging has succeeded, so creating, writing and syncing the temporary
    // are out of the way and the failure falls within place.
    ffs.inject({op, ""});
    auto r = staged->place();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(prefix + target.string() + ": Input/output error")) << r.error().message;
    EXPECT_EQ(read_text(target), op == fs::FaultyFs::Op::Rename ? "old" : "new");
    // The staged object is still alive here, so the temporary must have been removed by place
    // itself and not by the destructor.
    EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"head"});
  }
}

TEST(RenameSynced, MovesTheFileAndReportsAMissingSource) {
  TempDir t;
  write_text(t.path() / "src", "payload");
  write_text(t.path() / "dst", "before");
  // The destination already exists and is replaced, as a POSIX rename does.
  ASSERT_TRUE(store::rename_synced(t.path() / "src", t.path() / "dst", fs::posix()));
  EXPECT_FALSE(std::filesystem::exists(t.path() / "src"));
  EXPECT_EQ(read_text(t.path() / "dst"), "payload");

  auto r = store::rename_synced(t.path() / "gone", t.path() / "dst", fs::posix());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename " + (t.path() / "gone").string() + " to " +
                                            (t.path() / "dst").string() + ": "));
  // A rename that fails for want of a source must leave the existing destination as it was.
  EXPECT_EQ(read_text(t.path() / "dst"), "payload");
}

}  // namespace
}  // namespace vek
