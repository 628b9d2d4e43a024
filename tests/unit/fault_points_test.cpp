// A commit and a checkout failed at each of their file-system changes in turn, and crashed at
// each: the repository opens afterwards, nothing committed before is lost, what the command
// reported is what the operation log holds, and the same command then succeeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/ops/checkout/check_out.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"
#include "tests/unit/support/faulty_fs.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using Op = fs::FaultyFs::Op;

// More points than either command has: reaching it means the loop never ran out of them.
constexpr int kPointLimit = 2000;

const std::string kSecondMessage = "second";

// One attempt's repository: "a.txt" and "src/b.txt" committed as `first`; then "a.txt"
// rewritten, "src/b.txt" removed and "c.txt" added, committed as `second` by the commit
// cases, or left in the working copy for them.
struct Attempt {
  TempDir dir;
  testing::EnvVar home{"VEK_HOME", (dir.path() / "user").c_str()};
  stdfs::path wc = dir / "wc";
  stdfs::path backups = dir / "backups";
  Hash first;

  Attempt() {
    stdfs::create_directories(backups);
    auto r = repo::init(wc);
    EXPECT_TRUE(r) << r.error().to_string();
    testing::write(wc / "a.txt", "one\n");
    testing::write(wc / "src" / "b.txt", "b\n");
    auto h = commit::commit(*r, "first", {}, CommitSelection::whole());
    EXPECT_TRUE(h) << h.error().to_string();
    if (h) first = h->id;
    testing::write(wc / "a.txt", "one\ntwo\n");
    stdfs::remove(wc / "src" / "b.txt");
    testing::write(wc / "c.txt", "c\n");
  }

  Repo open() {
    auto r = Repo::open(wc, fs::posix());
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) throw std::runtime_error("the repository does not open");
    return std::move(*r);
  }
};

std::optional<Repo> open_through(const stdfs::path& wc, fs::FileSystem& through) {
  auto r = Repo::open(wc, through);
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return std::nullopt;
  return std::optional<Repo>(std::move(*r));
}

std::vector<Hash> bookmark_heads(Repo& r) {
  auto h = r.current_bookmark_state();
  EXPECT_TRUE(h) << h.error().to_string();
  return h ? *h : std::vector<Hash>{};
}

std::vector<Hash> working_copy_base(Repo& r) {
  auto wc = r.working_copy_change();
  EXPECT_TRUE(wc) << wc.error().to_string();
  return wc ? wc->second.deps : std::vector<Hash>{};
}

std::string head_command(Repo& r) {
  auto cur = r.current_op();
  EXPECT_TRUE(cur) << cur.error().to_string();
  return cur ? cur->second.command : "";
}

// The operation is recorded (ops/head renamed into place) before the directory holding it is
// synced and before the workspace's manifest is written; a failure of either is reported as a
// failed command although the operation stands. Counted here, not failed on, so that every
// other point is still checked; the test is then marked skipped, naming the fault.
constexpr const char* kFailedYetRecorded =
    "known fault: a failure after the operation is recorded (its directory fsync, the manifest write) "
    "is reported as a failed command, yet the operation stands";

// What every attempt must find once the faults are gone: `first` is whole and every head of
// the bookmark is stored.
void expect_nothing_lost(Repo& r, const Hash& first, const std::string& label) {
  auto c = r.store.load_change(first);
  ASSERT_TRUE(c) << label << ": " << c.error().to_string();
  EXPECT_EQ(c->message, "first") << label;
  for (const Hash& h : bookmark_heads(r)) EXPECT_TRUE(r.store.load_change(h)) << label;
}

// ---- commit

// After a commit, on the repository reopened without faults. `reported`: what the commit
// returned, none when it crashed without reporting success (whatever it returned then means
// nothing: the process was gone). True when it reported failure though the commit stands.
bool check_commit_outcome(Attempt& a, const std::optional<Result<commit::Committed>>& reported, const std::string& label) {
  Repo r = a.open();
  expect_nothing_lost(r, a.first, label);
  const std::vector<Hash> heads = bookmark_heads(r);
  const bool recorded = head_command(r) == commit::op_description(kSecondMessage);
  if (reported && *reported) {
    EXPECT_TRUE(recorded) << label << ": reported done, not in the operation log";
    EXPECT_EQ(heads, std::vector<Hash>{(*reported)->id}) << label;
  }
  if (recorded) {
    // Recorded whole: the change, the bookmark and the working copy's base on it.
    EXPECT_EQ(heads.size(), 1u) << label;
    if (heads.size() != 1) return false;
    auto c = r.store.load_change(heads[0]);
    EXPECT_TRUE(c) << label;
    if (!c) return false;
    EXPECT_EQ(c->message, kSecondMessage) << label;
    EXPECT_EQ(c->deps, std::vector<Hash>{a.first}) << label;
    EXPECT_EQ(working_copy_base(r), heads) << label;
    return reported && !*reported;
  }
  EXPECT_EQ(heads, std::vector<Hash>{a.first}) << label;
  // Not recorded: the commit can be made now.
  auto again = commit::commit(r, kSecondMessage, {}, CommitSelection::whole());
  EXPECT_TRUE(again) << label << ": " << again.error().to_string();
  if (again) {
    EXPECT_EQ(bookmark_heads(r), std::vector<Hash>{again->id}) << label;
  }
  return false;
}

struct FaultKind {
  const char* name;
  Op op;
};

const std::vector<FaultKind> kFaultKinds = {
    {"create", Op::Create}, {"write", Op::Write},       {"fsync", Op::Sync},
    {"rename", Op::Rename}, {"directory fsync", Op::SyncDir}, {"lock", Op::Lock},
};

TEST(FaultPoints, CommitFailedAtEachWriteSyncAndRename) {
  for (const auto& kind : kFaultKinds) {
    int point = 0;
    for (; point < kPointLimit; ++point) {
      const std::string label = std::string(kind.name) + " #" + std::to_string(point);
      Attempt a;
      fs::FaultyFs faulty;
      faulty.set_skip_sync(true);
      auto opened = open_through(a.wc, faulty);
      ASSERT_TRUE(opened) << label;
      faulty.inject({kind.op, "", point, 1});
      auto h = commit::commit(*opened, kSecondMessage, {}, CommitSelection::whole());
      if (faulty.failures() == 0) {
        ASSERT_TRUE(h) << label << ": " << h.error().to_string();
        break;  // past the last such operation
      }
      opened.reset();
      const std::string where = label + " at " + faulty.last_failed_path();
      const bool failed_yet_recorded =
          check_commit_outcome(a, std::optional<Result<commit::Committed>>(std::move(h)), where);
      // Once the operation stands, a later failure is a warning beside the success.
      EXPECT_FALSE(failed_yet_recorded) << where << ": reported failed, yet the operation is recorded";
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_LT(point, kPointLimit) << kind.name;
    EXPECT_GT(point, 0) << kind.name << ": the commit never did one";
  }
}

TEST(FaultPoints, CommitCrashedAtEachChange) {
  int point = 0;
  for (; point < kPointLimit; ++point) {
    const std::string label = "crash #" + std::to_string(point);
    Attempt a;
    fs::FaultyFs faulty;
    faulty.set_skip_sync(true);
    auto opened = open_through(a.wc, faulty);
    ASSERT_TRUE(opened) << label;
    faulty.crash_after(point, a.backups);
    auto h = commit::commit(*opened, kSecondMessage, {}, CommitSelection::whole());
    if (!faulty.crashed()) {
      ASSERT_TRUE(h) << label << ": " << h.error().to_string();
      opened.reset();
      check_commit_outcome(a, std::optional<Result<commit::Committed>>(std::move(h)), label);
      break;
    }
    // Reported done before the crash (only writes whose failure it ignores came after): the
    // commit must have been durable by then.
    std::optional<Result<commit::Committed>> reported;
    if (h) reported.emplace(std::move(h));
    opened.reset();
    check_commit_outcome(a, reported, label);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(point, 0);
  EXPECT_LT(point, kPointLimit);
}

// The order of a commit's writes (the snapshot's operation, then the commit's): each
// operation's objects are written and synced side by side, then named and their directories
// synced, before the operation head names them; the head's directory is synced before the
// manifest, which vouches for the files the operation describes, is put in place.
TEST(FaultPoints, CommitNamesWhatIsDurableAndSyncsObjectsSideBySide) {
  Attempt a;
  fs::FaultyFs faulty;
  faulty.set_skip_sync(true);
  auto opened = open_through(a.wc, faulty);
  ASSERT_TRUE(opened);
  faulty.start_log();
  auto h = commit::commit(*opened, kSecondMessage, {}, CommitSelection::whole());
  ASSERT_TRUE(h) << h.error().to_string();
  const auto log = faulty.logged();
  const std::string loose = (a.wc / ".vek" / "objects" / "loose").string() + "/";
  const std::string ops = (a.wc / ".vek" / "ops").string();
  auto under_loose = [&](const std::string& p) { return p.starts_with(loose); };
  std::size_t heads = 0, manifests = 0;
  std::size_t since = 0;  // where the writes for the next operation begin
  std::optional<std::size_t> head_durable;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& l = log[i];
    if (l.op == Op::Rename && l.path == ops + "/head") {
      ++heads;
      std::vector<std::size_t> syncs, renames;
      for (std::size_t j = since; j < i; ++j) {
        if (log[j].op == Op::Sync && under_loose(log[j].path)) syncs.push_back(j);
        if (log[j].op == Op::Rename && under_loose(log[j].path)) {
          renames.push_back(j);
          const std::string dir = stdfs::path(log[j].path).parent_path().string();
          bool synced = false;
          for (std::size_t k = j + 1; k < i; ++k) synced = synced || (log[k].op == Op::SyncDir && log[k].path == dir);
          EXPECT_TRUE(synced) << log[j].path << ": named by the head before its directory is synced";
        }
      }
      ASSERT_GE(renames.size(), 2u) << "operation " << heads;  // the op and the change it names
      ASSERT_EQ(syncs.size(), renames.size()) << "operation " << heads;
      EXPECT_LT(syncs.back(), renames.front()) << "operation " << heads << ": an object named before the others are synced";
      head_durable.reset();
      for (std::size_t k = i + 1; k < log.size() && !head_durable; ++k)
        if (log[k].op == Op::SyncDir && log[k].path == ops) head_durable = k;
      ASSERT_TRUE(head_durable) << "operation " << heads;
      since = i + 1;
    }
    if (l.op == Op::Rename && l.path.ends_with("/manifest")) {
      ++manifests;
      ASSERT_TRUE(head_durable);
      EXPECT_LT(*head_durable, i) << "the manifest is in place before the operation is durable";
    }
  }
  EXPECT_EQ(heads, 2u);  // "vek commit (snapshot)", then the commit
  EXPECT_EQ(manifests, 2u);
}

// ---- checkout

// The attempt with `second` committed; the checkout goes back to `first`.
struct CheckoutAttempt : Attempt {
  Hash second;
  CheckoutAttempt() {
    auto r = open();
    auto h = commit::commit(r, kSecondMessage, {}, CommitSelection::whole());
    EXPECT_TRUE(h) << h.error().to_string();
    if (h) second = h->id;
  }
};

const std::string kCheckoutDescription = "vek checkout first";

void expect_files_of_first(const CheckoutAttempt& a, const std::string& label) {
  EXPECT_EQ(testing::read(a.wc / "a.txt"), "one\n") << label;
  EXPECT_EQ(testing::read(a.wc / "src" / "b.txt"), "b\n") << label;
  EXPECT_FALSE(stdfs::exists(a.wc / "c.txt")) << label;
}

// As check_commit_outcome, for the checkout back to `first`; `reported_done` none after a crash
// without a reported success.
bool check_checkout_outcome(CheckoutAttempt& a, const std::optional<bool>& reported_done, const std::string& label) {
  Repo r = a.open();
  expect_nothing_lost(r, a.first, label);
  EXPECT_TRUE(r.store.load_change(a.second)) << label;
  EXPECT_EQ(bookmark_heads(r), std::vector<Hash>{a.second}) << label;
  const std::vector<Hash> base = working_copy_base(r);
  const bool recorded = head_command(r) == kCheckoutDescription;
  if (reported_done && *reported_done) {
    EXPECT_TRUE(recorded) << label << ": reported done, not in the operation log";
  }
  if (recorded) {
    EXPECT_EQ(base, std::vector<Hash>{a.first}) << label;
    if (reported_done && *reported_done) expect_files_of_first(a, label);
  } else {
    EXPECT_EQ(base, std::vector<Hash>{a.second}) << label;
  }
  // Whatever was left half done, checking out again (dropping what a half-written working
  // copy looks like) gives the files of `first`.
  auto again = checkout::check_out(r, {a.first}, true, kCheckoutDescription);
  EXPECT_TRUE(again) << label << ": " << again.error().to_string();
  EXPECT_EQ(working_copy_base(r), std::vector<Hash>{a.first}) << label;
  expect_files_of_first(a, label);
  return recorded && reported_done && !*reported_done;
}

TEST(FaultPoints, CheckoutFailedAtEachWriteSyncAndRename) {
  int failed_yet_recorded = 0;
  for (const auto& kind : kFaultKinds) {
    int point = 0;
    for (; point < kPointLimit; ++point) {
      const std::string label = std::string(kind.name) + " #" + std::to_string(point);
      CheckoutAttempt a;
      fs::FaultyFs faulty;
      faulty.set_skip_sync(true);
      auto opened = open_through(a.wc, faulty);
      ASSERT_TRUE(opened) << label;
      faulty.inject({kind.op, "", point, 1});
      auto done = checkout::check_out(*opened, {a.first}, false, kCheckoutDescription);
      if (faulty.failures() == 0) {
        ASSERT_TRUE(done) << label << ": " << done.error().to_string();
        break;
      }
      opened.reset();
      failed_yet_recorded +=
          check_checkout_outcome(a, done.has_value(), label + " at " + faulty.last_failed_path());
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_LT(point, kPointLimit) << kind.name;
    EXPECT_GT(point, 0) << kind.name << ": the checkout never did one";
  }
  EXPECT_EQ(failed_yet_recorded, 0) << kFailedYetRecorded;
}

TEST(FaultPoints, CheckoutCrashedAtEachChange) {
  int point = 0;
  for (; point < kPointLimit; ++point) {
    const std::string label = "crash #" + std::to_string(point);
    CheckoutAttempt a;
    fs::FaultyFs faulty;
    faulty.set_skip_sync(true);
    auto opened = open_through(a.wc, faulty);
    ASSERT_TRUE(opened) << label;
    faulty.crash_after(point, a.backups);
    auto done = checkout::check_out(*opened, {a.first}, false, kCheckoutDescription);
    if (!faulty.crashed()) {
      ASSERT_TRUE(done) << label << ": " << done.error().to_string();
      opened.reset();
      check_checkout_outcome(a, true, label);
      break;
    }
    const bool reported_done = done.has_value();
    opened.reset();
    check_checkout_outcome(a, reported_done ? std::optional<bool>(true) : std::nullopt, label);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GT(point, 0);
  EXPECT_LT(point, kPointLimit);
}

}  // namespace
}  // namespace vek
