// The shortcuts of opening a repository: one read for a small file, no second resolve of the
// current directory, the loose directory looked at before it is made. Each gives what the
// longer way gives.
#include <gtest/gtest.h>

#include "core/fs/files.hpp"
#include "core/repo/repo.hpp"
#include "repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write;

TEST(RepoSmallFile, ReadsWhatTheWholeFileReadReads) {
  TempDir tmp;
  // Around the one-read buffer: empty, short, one short of full, exactly full, one over, several.
  const std::size_t sizes[] = {0, 1, 64, 4095, 4096, 4097, 8192, 12289};
  for (std::size_t size : sizes) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    stdfs::path p = tmp / ("f" + std::to_string(size));
    write(p, text);
    auto small = repo::read_small_file(p);
    auto whole = repo::read_file(p);
    ASSERT_TRUE(small && whole) << size;
    EXPECT_EQ(*small, text) << size;
    EXPECT_EQ(*small, *whole) << size;
  }
  // Failures read the same, and a missing file is still "not found".
  for (const stdfs::path& p : {tmp / "missing", tmp.path()}) {
    auto small = repo::read_small_file(p);
    auto whole = repo::read_file(p);
    ASSERT_FALSE(small);
    ASSERT_FALSE(whole);
    EXPECT_EQ(small.error().to_string(), whole.error().to_string());
    EXPECT_EQ(small.error().io().not_found(), whole.error().io().not_found());
  }
}

class RepoOpenResolved : public ::testing::Test {
 protected:
  TempDir tmp;
  testing::EnvVar home{"VEK_HOME", (tmp / "user").c_str()};
  stdfs::path top = stdfs::canonical(tmp.path());
};

TEST_F(RepoOpenResolved, FindsWhatOpenFindsAndMakesTheLooseDirectory) {
  stdfs::create_directories(top / "w" / ".vek" / "objects");
  stdfs::create_directories(top / "w" / ".vek" / "ops");
  write(top / "w" / ".vek" / "format", std::string(kFormat2));
  write(top / "w" / ".vek" / "workspace", "0123456789abcdef0123456789abcdef\n");
  stdfs::create_directories(top / "w" / "a" / "b");

  auto resolved = Repo::open_resolved(top / "w" / "a" / "b", fs::posix());
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  auto opened = Repo::open(top / "w" / "a" / ".." / "a" / "b", fs::posix());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(resolved->root, opened->root);
  EXPECT_EQ(resolved->root, top / "w");
  EXPECT_EQ(resolved->repo_dir, opened->repo_dir);
  EXPECT_EQ(resolved->workspace_id, opened->workspace_id);
  EXPECT_EQ(resolved->workspace_id.to_hex(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(stdfs::is_directory(top / "w" / ".vek" / "objects" / "loose"));

  // A file where the loose directory belongs is still an error.
  stdfs::create_directories(top / "v" / ".vek" / "objects");
  write(top / "v" / ".vek" / "format", std::string(kFormat2));
  write(top / "v" / ".vek" / "workspace", "0123456789abcdef0123456789abcdef");
  write(top / "v" / ".vek" / "objects" / "loose", "");
  EXPECT_FALSE(Repo::open_resolved(top / "v", fs::posix()));
}

TEST_F(RepoOpenResolved, NotFoundReadsAsFromOpen) {
  stdfs::create_directories(top / "x" / "y");
  auto resolved = Repo::open_resolved(top / "x" / "y", fs::posix());
  auto opened = Repo::open(top / "x" / "y", fs::posix());
  ASSERT_FALSE(resolved);
  ASSERT_FALSE(opened);
  EXPECT_EQ(resolved.error().to_string(), opened.error().to_string());
}

}  // namespace
}  // namespace vek
