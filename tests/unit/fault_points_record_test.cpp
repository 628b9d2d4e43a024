// A merge and a workspace add crashed at each of their file-system changes in turn: whatever the
// operation log holds afterwards names only what is on disk, and the new workspace's pointer
// file never names a workspace the log does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ops/commit/commit.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/ops/workspace/workspaces.hpp"
#include "core/repo/pointer_file.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// More points than either command has: reaching it means the loop never ran out of them.
constexpr int kPointLimit = 2000;

// "a.txt" committed as `first` on main; bookmark "other" adds "b.txt" on it, main "c.txt".
// Made once; each attempt works on a copy.
struct Made {
  TempDir dir;
  stdfs::path wc = dir / "wc";
  Hash first;
  std::vector<Hash> main_heads;
  std::vector<Hash> other_heads;

  Made() {
    testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
    auto r = repo::init(wc);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return;
    testing::write(wc / "a.txt", "one\n");
    first = commit_whole(*r, "first");
    EXPECT_TRUE(r->create_bookmark("other", std::nullopt));
    EXPECT_TRUE(switching::switch_bookmark(*r, "other", false));
    testing::write(wc / "b.txt", "b\n");
    commit_whole(*r, "other side");
    other_heads = bookmark_heads(*r);
    EXPECT_TRUE(switching::switch_bookmark(*r, "main", false));
    testing::write(wc / "c.txt", "c\n");
    commit_whole(*r, "main side");
    main_heads = bookmark_heads(*r);
  }

  static const Made& once() {
    static const Made made;
    return made;
  }

  static std::vector<Hash> bookmark_heads(Repo& r) {
    auto h = r.current_bookmark_state();
    EXPECT_TRUE(h) << h.error().to_string();
    std::vector<Hash> out = h ? *h : std::vector<Hash>{};
    std::sort(out.begin(), out.end());
    return out;
  }

  static Hash commit_whole(Repo& r, const std::string& message) {
    auto h = commit::commit(r, message, {}, CommitSelection::whole());
    EXPECT_TRUE(h) << h.error().to_string();
    return h ? h->id : Hash{};
  }
};

struct Attempt {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  stdfs::path backups = dir / "backups";
  const Made& made = Made::once();
  const std::vector<Hash>& main_heads = made.main_heads;
  const std::vector<Hash>& other_heads = made.other_heads;

  Attempt() {
    stdfs::create_directories(backups);
    if (stdfs::exists(made.dir.path() / "user"))
      stdfs::copy(made.dir.path() / "user", dir / "user", stdfs::copy_options::recursive);
    stdfs::copy(made.wc, wc, stdfs::copy_options::recursive);
  }

  Repo open() {
    auto r = Repo::open(wc, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) throw std::runtime_error("the repository does not open");
    return std::move(*r);
  }
};

// Runs `command` through a file system that crashes after 0, 1, 2, ... changes until one run
// completes; `check` looks at the repository reopened without faults after each run.
template <class Command, class Check>
void crash_at_each_change(const Command& command, const Check& check) {
  int point = 0;
  for (; point < kPointLimit; ++point) {
    const std::string label = "crash #" + std::to_string(point);
    Attempt a;
    fs::FaultyFs faulty;
    faulty.set_skip_sync(true);
    {
      auto opened = Repo::open(a.wc, faulty);
      ASSERT_TRUE(opened) << label << ": " << opened.error().to_string();
      faulty.crash_after(point, a.backups);
      command(*opened, a);
    }
    const bool crashed = faulty.crashed();
    Repo r = a.open();
    check(r, a, crashed, label);
    if (::testing::Test::HasFatalFailure() || !crashed) break;
  }
  EXPECT_GT(point, 0);
  EXPECT_LT(point, kPointLimit);
}

TEST(FaultPointsRecord, MergeCrashedAtEachChangeLeavesTheBookmarkOnStoredHeads) {
  crash_at_each_change([](Repo& r, Attempt&) { (void)switching::merge(r, "other"); },
                       [](Repo& r, Attempt& a, bool crashed, const std::string& label) {
                         // The bookmark's state object is readable whichever operation the log ends on.
                         auto heads = r.current_bookmark_state();
                         ASSERT_TRUE(heads) << label << ": " << heads.error().to_string();
                         std::vector<Hash> merged = a.main_heads;
                         merged.insert(merged.end(), a.other_heads.begin(), a.other_heads.end());
                         merged = hash::sorted_unique(merged);
                         auto reduced = r.reduce_to_heads(merged);
                         ASSERT_TRUE(reduced) << label;
                         merged = *reduced;
                         const std::vector<Hash> now = Made::bookmark_heads(r);
                         if (!crashed) {
                           EXPECT_EQ(now, merged) << label;
                         } else {
                           EXPECT_TRUE(now == merged || now == a.main_heads) << label;
                         }
                         for (const Hash& h : now) EXPECT_TRUE(r.store.load_change(h)) << label;
                       });
}

TEST(FaultPointsRecord, WorkspaceAddCrashedAtEachChangeNamesOnlyRecordedWorkspaces) {
  crash_at_each_change(
      [](Repo& r, Attempt& a) { (void)workspace::add_workspace(r, a.dir / "ws", std::nullopt); },
      [](Repo& r, Attempt& a, bool crashed, const std::string& label) {
        auto cur = r.current_op();
        ASSERT_TRUE(cur) << label << ": " << cur.error().to_string();
        // Every workspace the log names has its working-copy change on disk.
        for (const auto& [id, change] : cur->second.view.workspaces)
          EXPECT_TRUE(r.store.load_change(change)) << label << ": workspace " << id.to_hex();
        const stdfs::path pointer = a.dir / "ws" / ".vek";
        if (!stdfs::exists(pointer)) {
          EXPECT_TRUE(crashed) << label << ": done without a pointer file";
          return;
        }
        auto parsed = workspace::parse_pointer_file(testing::read(pointer));
        ASSERT_TRUE(parsed) << label << ": a pointer file that does not parse";
        // The pointer names a recorded workspace, and its own files are in place beside it.
        EXPECT_TRUE(cur->second.view.workspaces.contains(parsed->id)) << label;
        const stdfs::path own = Repo::workspace_dir(r.repo_dir, parsed->id);
        EXPECT_EQ(testing::read(own / "path"), stdfs::canonical(a.dir / "ws").string()) << label;
        EXPECT_EQ(testing::read(own / "bookmark"), r.config.bookmark) << label;
        EXPECT_TRUE(stdfs::exists(own / "manifest")) << label;
        if (!crashed) {
          EXPECT_EQ(testing::read(a.dir / "ws" / "a.txt"), "one\n") << label;
        }
      });
}

}  // namespace
}  // namespace vek
