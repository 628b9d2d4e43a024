// The crash of the test file system: what it takes back must be what a machine losing power
// could lose, and no more, or the crash tests of commit and checkout prove nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/store/atomic.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

std::optional<std::string> content(const stdfs::path& p) {
  if (!stdfs::exists(p)) return std::nullopt;
  return testing::read(p);
}

void write_through(fs::FileSystem& f, const stdfs::path& p, std::string_view text, bool sync) {
  auto w = f.create(p, 0666);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->append(as_bytes(text)));
  if (sync) {
    ASSERT_TRUE((*w)->sync());
  }
  ASSERT_TRUE((*w)->close());
}

struct CrashCase {
  std::string name;
  // Runs before the crash; `d` is the directory written in (it holds "old" = "before" first).
  std::function<void(fs::FileSystem&, const stdfs::path& d)> before;
  std::optional<std::string> old_after;  // what "old" holds after the crash (none: gone)
  std::optional<std::string> new_after;  // what "new" holds after the crash
};

TEST(FaultyFsCrash, TakesBackWhatWasNotSynced) {
  const std::vector<CrashCase> cases = {
      {"unsynced file", [](fs::FileSystem& f, const stdfs::path& d) { write_through(f, d / "new", "x", false); },
       "before", std::nullopt},
      {"synced file, directory not synced",
       [](fs::FileSystem& f, const stdfs::path& d) { write_through(f, d / "new", "x", true); }, "before",
       std::nullopt},
      {"synced file and directory",
       [](fs::FileSystem& f, const stdfs::path& d) {
         write_through(f, d / "new", "x", true);
         ASSERT_TRUE(f.sync_dir(d));
       },
       "before", "x"},
      {"unsynced data in a file whose directory was synced",
       [](fs::FileSystem& f, const stdfs::path& d) {
         write_through(f, d / "new", "x", false);
         ASSERT_TRUE(f.sync_dir(d));
       },
       "before", ""},
      {"rename over a file, directory not synced",
       [](fs::FileSystem& f, const stdfs::path& d) {
         write_through(f, d / "new", "x", true);
         ASSERT_TRUE(f.sync_dir(d));
         ASSERT_TRUE(f.rename(d / "new", d / "old"));
       },
       "before", "x"},
      {"atomic replace, finished",
       [](fs::FileSystem& f, const stdfs::path& d) {
         ASSERT_TRUE(store::write_atomic(d / "old", std::string_view("after"), store::kFileMode, f));
       },
       "after", std::nullopt},
      {"removal, directory not synced",
       [](fs::FileSystem& f, const stdfs::path& d) { ASSERT_TRUE(f.remove_file(d / "old")); }, "before",
       std::nullopt},
      {"removal, directory synced",
       [](fs::FileSystem& f, const stdfs::path& d) {
         ASSERT_TRUE(f.remove_file(d / "old"));
         ASSERT_TRUE(f.sync_dir(d));
       },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir t;
    const stdfs::path d = t / "d";
    stdfs::create_directories(d);
    stdfs::create_directories(t / "backups");
    testing::write(d / "old", "before");
    fs::FaultyFs faulty;
    faulty.set_skip_sync(true);
    faulty.crash_after(1000, t / "backups");
    c.before(faulty, d);
    if (::testing::Test::HasFatalFailure()) return;
    const int changes = faulty.changes();
    // The crash comes at the next change; it fails, as does everything after it.
    faulty.crash_after(0, t / "backups");
    EXPECT_FALSE(faulty.touch(d / "old")) << c.name;
    EXPECT_TRUE(faulty.crashed()) << c.name;
    EXPECT_FALSE(faulty.stat(d / "old")) << c.name;
    EXPECT_GT(changes, 0) << c.name;
    EXPECT_EQ(content(d / "old"), c.old_after) << c.name;
    EXPECT_EQ(content(d / "new"), c.new_after) << c.name;
  }
}

TEST(FaultyFsCrash, LockFilesGoWithTheProcess) {
  TempDir t;
  stdfs::create_directories(t / "backups");
  fs::FaultyFs faulty;
  faulty.crash_after(1, t / "backups");
  auto made = faulty.create_lock(t / "lock", "1");
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_TRUE(stdfs::exists(t / "lock"));
  EXPECT_FALSE(faulty.create_lock(t / "other", "1"));  // the crash
  EXPECT_FALSE(stdfs::exists(t / "lock"));
  EXPECT_FALSE(stdfs::exists(t / "other"));
}

}  // namespace
}  // namespace vek
