/*
 * Exercises file-based locking between processes with real files, forks and threads in temporary
 * directories. A lock is a file holding its owner's process id; acquiring it gives either an
 * object whose destruction removes the file or an error once the wait runs out. Most tests put a
 * file of chosen content and age at the lock path, then check whether it is waited for or taken
 * over. The last two tests cover the per-thread record of held locks and the listing of workspace
 * lock paths.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/repo/lock.hpp"
#include "repo_test_util.hpp"

namespace vek {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write;
using workspace::acquire_lock_file;

// The id of a process that has certainly ended: a child reaped before we look.
pid_t dead_pid() {
  // The child leaves through _exit so it runs none of the parent's exit handlers, and waitpid
  // removes the zombie, which would otherwise keep its entry under /proc.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void age_file(const std::filesystem::path& p, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // A negative argument moves the time forward: -3600 puts the file one hour in the future.
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LockFile, FreeLockHoldsPidAndIsRemovedOnDrop) {
  TempDir dir;
  auto path = dir / "lock";
  {
    auto lock = acquire_lock_file(fs::posix(), path, "busy", 0ms);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(testing::read(path), std::to_string(::getpid()));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LockFile, DroppingAnAlreadyDeletedLockIsSilent) {
  TempDir dir;
  auto lock = acquire_lock_file(fs::posix(), dir / "lock", "busy", 0ms);
  ASSERT_TRUE(lock);
  std::filesystem::remove(dir / "lock");
  { auto moved = std::move(*lock); }
  // The moved-to lock was destroyed at the closing brace above with no file left to delete.
  EXPECT_FALSE(std::filesystem::exists(dir / "lock"));
}

TEST(LockFile, LiveOwnerIsWaitedForAndTheFileKept) {
  TempDir dir;
  auto path = dir / "lock";
  write(path, std::to_string(::getpid()));
  age_file(path, 3600);  // age does not matter when the owner is alive
  auto r = acquire_lock_file(fs::posix(), path, "another vek process holds the operation log", 30ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Msg);
  EXPECT_EQ(r.error().to_string(), "another vek process holds the operation log");
  EXPECT_EQ(testing::read(path), std::to_string(::getpid()));
}

TEST(LockFile, DeadOwnerIsTakenOverAtOnce) {
  TempDir dir;
  auto path = dir / "lock";
  write(path, " " + std::to_string(dead_pid()) + "\n");  // fresh, but its owner is gone
  // With a wait of 0ms the takeover has to succeed at once, and the space and newline around the
  // id must not keep it from being read.
  auto r = acquire_lock_file(fs::posix(), path, "busy", 0ms);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(testing::read(path), std::to_string(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(dir / "lock.break"));
}

struct StaleCase {
  const char* name;
  std::string content;
  int age_seconds;
  bool stale;
};

TEST(LockFile, StalenessTable) {
  TempDir dir;
  std::string live = std::to_string(::getpid());
  std::string dead = std::to_string(dead_pid());
  // A readable id settles the matter by whether that process runs: dead is stale at age 0, live is
  // not even at 100000 s. Otherwise age decides: 4294967296 is one more than a u32 holds, so it is
  // treated like text, fresh at 5 s and stale at 120 s. The 60 s row is checked a moment after it
  // is back-dated, so a fraction past 60 must still count as young.
  std::vector<StaleCase> cases = {
      {"empty young", "", 0, false},
      {"empty 60s", "", 60, false},
      {"empty 61s", "", 61, true},
      {"text young", "abc", 5, false},
      {"text old", "abc", 120, true},
      {"over u32 young", "4294967296", 5, false},
      {"over u32 old", "4294967296", 120, true},
      {"plus sign dead", "+" + dead, 0, true},
      {"dead young", dead, 0, true},
      {"live old", live, 100000, false},
      {"future mtime", "", -3600, false},
  };
  for (const auto& c : cases) {
    auto p = dir / c.name;
    write(p, c.content);
    age_file(p, c.age_seconds);
    EXPECT_EQ(workspace::lock_file_is_stale(fs::posix(), p), c.stale) << c.name;
  }
}

TEST(LockFile, WithoutProcEveryLockIsJudgedByAge) {
  TempDir dir;
  // This directory is never created, so no owner can be looked up; a dead id, stale at once in the
  // table above, now has to wait for its age.
  workspace::LockOptions no_proc{10ms, dir / "no-proc"};
  auto p = dir / "lock";
  write(p, std::to_string(dead_pid()));
  EXPECT_FALSE(workspace::lock_file_is_stale(fs::posix(), p, no_proc));
  age_file(p, 61);
  EXPECT_TRUE(workspace::lock_file_is_stale(fs::posix(), p, no_proc));
  auto r = acquire_lock_file(fs::posix(), p, "busy", 0ms, no_proc);
  EXPECT_TRUE(r);
}

TEST(LockFile, EmptyYoungLockIsWaitedForThenTakenOnceOld) {
  TempDir dir;
  auto p = dir / "lock";
  write(p, "");
  auto r = acquire_lock_file(fs::posix(), p, "busy", 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "busy");
  age_file(p, 61);
  EXPECT_TRUE(acquire_lock_file(fs::posix(), p, "busy", 0ms));
}

TEST(LockFile, CreationFailureIsIo) {
  TempDir dir;
  auto r = acquire_lock_file(fs::posix(), dir / "missing" / "lock", "busy", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Io);
}

// A lock whose process id could not be written is not held: the file goes and the error comes.
TEST(LockFile, FailedPidWriteRemovesTheFile) {
  TempDir dir;
  auto p = dir / "lock";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is set in a child because it binds the whole process. Creating an empty file still
    // works under it, while writing the id fails; SIGXFSZ is ignored so that the write returns an
    // error instead of killing the child.
    struct rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);  // every write that grows a file now fails
    auto r = acquire_lock_file(fs::posix(), p, "busy", 0ms);
    bool ok = !r && r.error().kind == Error::Kind::Io && !std::filesystem::exists(p);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(LockFile, ReleasedLockIsTakenByAWaiter) {
  TempDir dir;
  auto p = dir / "lock";
  auto first = acquire_lock_file(fs::posix(), p, "busy", 0ms);
  ASSERT_TRUE(first);
  // The owner on file is this live process, so the waiter can get in only through this release:
  // the moved lock dies when the lambda returns.
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    auto gone = std::move(*first);
  });
  auto second = acquire_lock_file(fs::posix(), p, "busy", 5s);
  releaser.join();
  EXPECT_TRUE(second);
}

// Several processes race for a lock whose owner has died; each, while it holds the lock, makes
// a marker file exclusively. Two holders at once would find the marker present.
TEST(LockFile, ProcessesRacingForAStaleLockNeverShareIt) {
  TempDir dir;
  auto p = dir / "lock";
  auto marker = dir / "inside";
  constexpr int kProcs = 6, kRounds = 20;
  for (int round = 0; round < 3; ++round) {
    write(p, std::to_string(dead_pid()));
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        int bad = 0;
        for (int k = 0; k < kRounds; ++k) {
          // Declared inside the loop body, the lock is dropped after the marker is unlinked, so
          // the next holder finds no marker left over. Exit code 2 means the lock was not
          // obtained, 1 that the marker already existed.
          auto lock = acquire_lock_file(fs::posix(), p, "busy", 10s, {1ms, "/proc"});
          if (!lock) ::_exit(2);
          int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
          if (fd < 0) bad = 1;
          else ::close(fd);
          std::this_thread::sleep_for(100us);
          ::unlink(marker.c_str());
        }
        ::_exit(bad);
      }
      kids.push_back(pid);
    }
    for (pid_t k : kids) {
      int status = 0;
      ::waitpid(k, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "two holders at once or a failed take";
    }
    EXPECT_FALSE(std::filesystem::exists(p));
  }
}

TEST(WorkingCopyLockRegistry, CountsPerThread) {
  TempDir dir;
  auto p = dir / "lock";
  EXPECT_FALSE(workspace::lock_held_by_thread(p));
  workspace::register_lock(p);
  EXPECT_TRUE(workspace::lock_held_by_thread(p));  // count 2
  bool other_thread_sees = true;
  std::thread([&] { other_thread_sees = workspace::lock_held_by_thread(p); }).join();
  EXPECT_FALSE(other_thread_sees);
  // One registration outlasts this first release; two more releases leave the path free.
  workspace::release_lock(p);
  EXPECT_TRUE(workspace::lock_held_by_thread(p));  // back to 2
  workspace::release_lock(p);
  workspace::release_lock(p);
  EXPECT_FALSE(workspace::lock_held_by_thread(p));
  workspace::release_lock(dir / "never");  // ignored
}

TEST(Doctor, FindsOneLockPathPerWorkspaceEntry) {
  TempDir dir;
  std::filesystem::create_directories(dir / "workspaces" / "a");
  std::filesystem::create_directories(dir / "workspaces" / "b");
  write(dir / "workspaces" / "b" / "lock", "1");
  // Workspace `a` has no lock file, yet its path is returned too: the result names where a lock
  // would be, not which locks exist.
  auto locks = doctor::find_workspace_locks(dir / "workspaces");
  std::sort(locks.begin(), locks.end());
  ASSERT_EQ(locks.size(), 2u);
  EXPECT_EQ(locks[0], dir / "workspaces" / "a" / "lock");
  EXPECT_TRUE(doctor::find_workspace_locks(dir / "none").empty());
}

}  // namespace
}  // namespace vek
