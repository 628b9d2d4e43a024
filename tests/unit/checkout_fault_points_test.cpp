// A checkout's writes into the working copy failed at each point in turn, and crashed at each:
// a new directory, a text rewritten in place, an executable file, a link, removals set aside,
// a link removed, a directory emptied, a file that becomes a directory. At every point the checkout either
// completes or reports the failure with its journal left, so that finishing it (or, when no
// file was touched yet, checking out again) gives the target's files; an ignored file of the
// user is never touched.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/switch/switch.hpp"
#include "core/repo/checkout_journal.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Op = fs::FaultyFs::Op;

constexpr int kPointLimit = 2000;
const std::string kDescription = "vek checkout first";

bool is_executable(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0100) != 0;
}

// The target of the link at `p`; "" when there is none.
std::string link_target(const stdfs::path& p) {
  std::error_code ec;
  auto target = stdfs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

Hash commit_all(Repo& r, const std::string& message) {
  auto h = commit::commit(r, message, {}, CommitSelection::whole());
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? h->id : Hash{};
}

// `first` and `second` committed, the working copy at `second` with an ignored file of the
// user's beside; the checkout goes back to `first`.
struct Attempt {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  stdfs::path backups = dir / "backups";
  Hash first, second;

  Attempt() {
    stdfs::create_directories(backups);
    auto r = repo::init(wc);
    EXPECT_TRUE(r) << r.error().to_string();
    testing::write(wc / ".vekignore", "*.log\n");
    testing::write(wc / "a.txt", "one\n");
    testing::write(wc / "src" / "b.txt", "b\n");
    testing::write(wc / "tool.sh", "#!/bin/sh\n");
    stdfs::permissions(wc / "tool.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);
    stdfs::create_symlink("a.txt", wc / "link");
    testing::write(wc / "d" / "x.txt", "x\n");
    first = commit_all(*r, "first");
    testing::write(wc / "a.txt", "one\ntwo\n");
    stdfs::remove_all(wc / "src");
    stdfs::remove(wc / "tool.sh");
    stdfs::remove(wc / "link");
    stdfs::remove_all(wc / "d");
    testing::write(wc / "d", "file d\n");
    testing::write(wc / "c.txt", "c\n");
    stdfs::create_symlink("c.txt", wc / "link2");
    testing::write(wc / "old" / "y.txt", "y\n");
    second = commit_all(*r, "second");
    testing::write(wc / "keep.log", "mine\n");
  }

  bool has_files_of_first() const {
    return testing::read(wc / "a.txt") == "one\n" && testing::read(wc / "src" / "b.txt") == "b\n" &&
           testing::read(wc / "tool.sh") == "#!/bin/sh\n" && is_executable(wc / "tool.sh") &&
           link_target(wc / "link") == "a.txt" &&
           testing::read(wc / "d" / "x.txt") == "x\n" && !stdfs::exists(wc / "c.txt") &&
           !stdfs::exists(stdfs::symlink_status(wc / "link2")) && !stdfs::exists(wc / "old");
  }

  bool has_files_of_second() const {
    return testing::read(wc / "a.txt") == "one\ntwo\n" && testing::read(wc / "d") == "file d\n" &&
           testing::read(wc / "c.txt") == "c\n" && !stdfs::exists(wc / "src") && !stdfs::exists(wc / "tool.sh") &&
           !stdfs::exists(stdfs::symlink_status(wc / "link")) &&
           link_target(wc / "link2") == "c.txt" && testing::read(wc / "old" / "y.txt") == "y\n";
  }
};

std::optional<Repo> open_through(const stdfs::path& wc, fs::FileSystem& through) {
  auto r = Repo::open(wc, through);
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return std::nullopt;
  return std::optional<Repo>(std::move(*r));
}

std::vector<Hash> working_copy_base(Repo& r) {
  auto wc = r.working_copy_change();
  EXPECT_TRUE(wc) << wc.error().to_string();
  return wc ? wc->second.deps : std::vector<Hash>{};
}

// What the attempt left, on the repository reopened without faults. `reported_done`: none when
// the process crashed before the checkout returned success.
void check_outcome(Attempt& a, const std::optional<bool>& reported_done, const std::string& label) {
  auto opened = Repo::open(a.wc, fs::posix());
  ASSERT_TRUE(opened) << label << ": " << opened.error().to_string();
  Repo& r = *opened;
  EXPECT_TRUE(r.store.load_change(a.first)) << label;
  EXPECT_TRUE(r.store.load_change(a.second)) << label;
  EXPECT_EQ(testing::read(a.wc / "keep.log"), "mine\n") << label << ": the user's ignored file";
  if (reported_done && *reported_done) {
    EXPECT_TRUE(a.has_files_of_first()) << label;
  }
  auto journal = repo::read_checkout_journal(r);
  ASSERT_TRUE(journal) << label << ": " << journal.error().to_string();
  if (*journal) {
    // Interrupted: the next command finishes it.
    auto finished = switching::finish_checkout(r);
    ASSERT_TRUE(finished) << label << ": " << finished.error().to_string();
  } else if (!(reported_done && *reported_done)) {
    // Failed with no journal: no file was touched, and the checkout can simply be made again.
    EXPECT_TRUE(a.has_files_of_second()) << label << ": files changed, yet no journal was left";
    auto again = checkout::check_out(r, {a.first}, false, kDescription);
    ASSERT_TRUE(again) << label << ": " << again.error().to_string();
  }
  EXPECT_EQ(working_copy_base(r), std::vector<Hash>{a.first}) << label;
  EXPECT_TRUE(a.has_files_of_first()) << label;
  EXPECT_EQ(testing::read(a.wc / "keep.log"), "mine\n") << label << ": the user's ignored file";
}

struct Kind {
  const char* name;
  Op op;
};

TEST(CheckoutFaultPoints, WorkingCopyWriteFailedAtEachPoint) {
  const std::vector<Kind> kinds = {{"create", Op::Create}, {"write", Op::Write},   {"mkdir", Op::CreateDirs},
                                   {"remove", Op::Remove}, {"rename", Op::Rename}};
  for (const auto& kind : kinds) {
    int point = 0;
    int in_working_copy = 0;  // points that fell on the working copy's files
    for (; point < kPointLimit; ++point) {
      const std::string label = std::string(kind.name) + " #" + std::to_string(point);
      Attempt a;
      fs::FaultyFs faulty;
      faulty.set_skip_sync(true);
      auto opened = open_through(a.wc, faulty);
      ASSERT_TRUE(opened) << label;
      faulty.inject({kind.op, "", point, 1});
      auto done = checkout::check_out(*opened, {a.first}, false, kDescription);
      if (faulty.failures() == 0) {
        ASSERT_TRUE(done) << label << ": " << done.error().to_string();
        break;
      }
      const std::string at = faulty.last_failed_path();
      // A removed text moved into the set-aside directory is a change of the working copy too.
      if (at.find("/.vek/") == std::string::npos || at.find("/set-aside-") != std::string::npos) ++in_working_copy;
      opened.reset();
      check_outcome(a, done.has_value(), label + " at " + at);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_LT(point, kPointLimit) << kind.name;
    // Every removal here is a text moved into the set-aside directory (a rename).
    if (kind.op != Op::Remove) {
      EXPECT_GT(in_working_copy, 0) << kind.name << ": no point fell on the working copy";
    }
  }
}

TEST(CheckoutFaultPoints, CrashedAtEachChange) {
  int point = 0;
  for (; point < kPointLimit; ++point) {
    const std::string label = "crash #" + std::to_string(point);
    Attempt a;
    fs::FaultyFs faulty;
    faulty.set_skip_sync(true);
    auto opened = open_through(a.wc, faulty);
    ASSERT_TRUE(opened) << label;
    faulty.crash_after(point, a.backups);
    auto done = checkout::check_out(*opened, {a.first}, false, kDescription);
    const bool crashed = faulty.crashed();
    if (!crashed) {
      ASSERT_TRUE(done) << label << ": " << done.error().to_string();
    }
    opened.reset();
    check_outcome(a, done.has_value() ? std::optional<bool>(true) : std::nullopt, label);
    if (::testing::Test::HasFatalFailure() || !crashed) break;
  }
  EXPECT_GT(point, 0);
  EXPECT_LT(point, kPointLimit);
}

}  // namespace
}  // namespace vek
