/*
 * Runs path locks against a real temporary working copy and checks two effects together: the
 * marker file under .vek/locks and the permission bits of the working file. The fixture makes
 * *.psd lockable, adds a read-only assets/logo.psd and fixes the umask, so that exact modes can be
 * compared. The last two tests need no tree: one checks that marker names turn back into their
 * paths, the other that blob_hash agrees with hashing an encoded Blob.
 */
#include "core/worktree/path_locks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/store/blob_hash.hpp"
#include "wtree_fixture.hpp"

namespace vek::repo {
namespace {

using testing::TempTree;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PathLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask belongs to the whole process and decides which write bits a lock may add, so it is
    // pinned here and put back in TearDown.
    old_umask_ = ::umask(022);
    t.mkdir(".vek");
    t.write(".vekattributes", "*.psd lockable\n");
    t.write("assets/logo.psd", "img", 0444);
  }
  void TearDown() override { ::umask(old_umask_); }
  TempTree t;
  mode_t old_umask_;
};

TEST_F(PathLocks, LockAndUnlock) {
  ASSERT_TRUE(lock_path(t.root(), t / ".vek", "assets/logo.psd"));
  // The slash is escaped, so a nested path becomes one flat file name under locks. The content is
  // the process id in decimal, without a newline.
  EXPECT_EQ(slurp(t / ".vek/locks/assets%2Flogo.psd"), std::to_string(::getpid()));
  EXPECT_TRUE(is_path_locked(t / ".vek", "assets/logo.psd"));
  EXPECT_EQ(mode_of(t / "assets/logo.psd"), 0644u);  // 0o222 minus the umask's 0o022
  ASSERT_TRUE(lock_path(t.root(), t / ".vek", "assets/logo.psd"));  // twice is fine

  ASSERT_TRUE(unlock_path(t.root(), t / ".vek", "assets/logo.psd"));
  EXPECT_FALSE(std::filesystem::exists(t / ".vek/locks/assets%2Flogo.psd"));
  EXPECT_FALSE(is_path_locked(t / ".vek", "assets/logo.psd"));
  EXPECT_EQ(mode_of(t / "assets/logo.psd"), 0444u);
}

TEST_F(PathLocks, NotLockableWritesNothing) {
  t.write("notes.txt", "n", 0444);
  auto r = lock_path(t.root(), t / ".vek", "notes.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "notes.txt is not marked lockable in .vekattributes");
  EXPECT_FALSE(std::filesystem::exists(t / ".vek/locks"));
  EXPECT_EQ(mode_of(t / "notes.txt"), 0444u);
}

TEST_F(PathLocks, MissingWorkingFile) {
  auto r = lock_path(t.root(), t / ".vek", "gone.psd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
  EXPECT_TRUE(is_path_locked(t / ".vek", "gone.psd"));  // the lock file stays, as documented
  EXPECT_TRUE(unlock_path(t.root(), t / ".vek", "never.psd"));
}

TEST_F(PathLocks, NeverReachesOutsideTheWorkingCopy) {
  TempTree outside;
  outside.write("victim.psd", "v", 0444);
  t.symlink((outside / "victim.psd").string(), "link.psd");
  t.symlink(outside.root().string(), "outdir");
  // In order: a link to an outside file, a path through a linked directory, a parent step, an
  // absolute path, an empty component and a path inside .vek. Each must be refused with the
  // outside file still at 0444.
  for (const char* p : {"link.psd", "outdir/victim.psd", "../victim.psd", "/etc/x.psd", "a//b.psd", ".vek/x.psd"}) {
    auto r = lock_path(t.root(), t / ".vek", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(mode_of(outside / "victim.psd"), 0444u) << p;
    EXPECT_FALSE(set_writable(t.root(), p, true)) << p;
  }
  // A link that stays inside is followed.
  t.symlink("assets/logo.psd", "inner.psd");
  ASSERT_TRUE(set_writable(t.root(), "inner.psd", true));
  EXPECT_EQ(mode_of(t / "assets/logo.psd"), 0644u);
}

TEST(PathMarkers, EscapeIsOneToOne) {
  EXPECT_EQ(escape_path_marker("a/b"), "a%2Fb");
  // The percent sign is escaped as well. Otherwise "a/b" and "a%2Fb" would share the marker a%2Fb
  // and lock each other.
  EXPECT_EQ(escape_path_marker("a%2Fb"), "a%252Fb");
  for (const char* p : {"a/b", "a%2Fb", "%", "%25/%2F", "plain"})
    EXPECT_EQ(unescape_path_marker(escape_path_marker(p)), p);
}

TEST(BlobHash, MatchesTheStoredBlobRecord) {
  Blob empty;
  EXPECT_EQ(blob_hash({}), hash::object_id(ObjectKind::Blob, empty.encode()));
  Bytes big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto pieces = chunk::split(big);
  // With a single piece the comparison below would not cover the order of several chunk hashes.
  ASSERT_GT(pieces.size(), 1u);
  Blob b;
  b.length = big.size();
  for (auto p : pieces) b.chunks.push_back(hash::object_id(ObjectKind::Chunk, p));
  EXPECT_EQ(blob_hash(big), hash::object_id(ObjectKind::Blob, b.encode()));
  Bytes other = big;
  other[0] ^= 1;
  EXPECT_NE(blob_hash(other), blob_hash(big));
}

}  // namespace
}  // namespace vek::repo
