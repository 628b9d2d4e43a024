// A commit of named paths or hunks that takes the whole working-copy change leaves nothing out:
// it answers "nothing left" without the second snapshot, and a snapshot taken after it finds
// no changed path and records nothing, as the second snapshot would have. A hook that runs, or
// a selection that leaves something out, still takes the second snapshot and counts what is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

class CommitTakesAll : public E2eRepoTest {
 protected:
  void SetUp() override {
    E2eRepoTest::SetUp();
    put("a.txt", "a\n");
    put("b.txt", "b\n");
    put("d/c.txt", "c\n");
    auto r = vek({"commit", "-m", "start"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void hook(const std::string& event, const std::string& body) {
    stdfs::path p = stdfs::path(wc) / ".vek" / "hooks" / event;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
  }

  Hash op_head() {
    auto repo = Repo::open(wc, fs::posix());
    EXPECT_TRUE(repo) << repo.error().to_string();
    if (!repo) return {};
    auto op = repo->current_op();
    EXPECT_TRUE(op) << op.error().to_string();
    return op ? op->first : Hash{};
  }

  // What a full snapshot finds now: its changed paths, and whether it recorded an operation.
  std::pair<std::size_t, bool> snapshot_now() {
    auto repo = Repo::open(wc, fs::posix());
    EXPECT_TRUE(repo) << repo.error().to_string();
    if (!repo) return {0, true};
    auto s = snapshot::snapshot_for(*repo, "vek commit");
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return {0, true};
    return {s->path_changes.size(), s->changed};
  }

  // How many snapshots the command took, from its timed phases.
  static int snapshots_in(const std::string& err) {
    int n = 0;
    for (std::size_t at = err.find("snapshot: read working copy"); at != std::string::npos;
         at = err.find("snapshot: read working copy", at + 1))
      ++n;
    return n;
  }
};

TEST_F(CommitTakesAll, SelectionsTakingEverythingNeedNoSecondSnapshot) {
  struct Case {
    std::string name;
    std::vector<std::string> edit;  // files edited before the commit
    std::vector<std::string> args;  // after "commit -m x"
  };
  const std::vector<Case> cases{
      {"one named path", {"a.txt"}, {"a.txt"}},
      {"two named paths", {"a.txt", "b.txt"}, {"b.txt", "a.txt"}},
      {"a directory", {"d/c.txt"}, {"d"}},
      // A replaced line is two hunks: its deletion and its insertion.
      {"every hunk", {"b.txt"}, {"--hunks", "0,1"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.edit) put(f, "edit " + std::to_string(round++) + " of " + f + "\n");
    std::vector<std::string> args{"commit", "-m", c.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = timed(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("left uncommitted"), std::string::npos) << r.out;
    // The commit's own snapshot at most (none when its record proves the files unchanged).
    EXPECT_LE(snapshots_in(r.err), 1) << r.err;
    // What the skipped snapshot would have done: find nothing and record nothing.
    const Hash before = op_head();
    auto [left, recorded] = snapshot_now();
    EXPECT_EQ(left, 0u);
    EXPECT_FALSE(recorded);
    EXPECT_EQ(op_head(), before);
  }
}

TEST_F(CommitTakesAll, LeftOutPathsAndHooksStillCountWhatIsLeft) {
  // Something left out: counted by the second snapshot.
  put("a.txt", "a, edited\n");
  put("b.txt", "b, edited\n");
  auto r = timed({"commit", "-m", "a alone", "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  i 1 path left uncommitted\n"), std::string::npos) << r.out;
  EXPECT_EQ(snapshots_in(r.err), 2) << r.err;
  r = vek({"commit", "-m", "b too"});
  ASSERT_EQ(r.code, 0) << r.err;

  // Hooks that change a file the selection does not name: the selection took everything the
  // commit's snapshot saw, but the second snapshot finds and records what the hook left.
  for (const std::string event : {"pre-commit", "post-commit"}) {
    SCOPED_TRACE(event);
    hook(event, "echo \"from " + event + "\" >> \"$VEK_ROOT/d/c.txt\"\n");
    put("a.txt", "a, by " + event + "\n");
    r = vek({"commit", "-m", "with " + event, "a.txt"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("  i 1 path left uncommitted\n"), std::string::npos) << r.out;
    stdfs::remove(stdfs::path(wc) / ".vek" / "hooks" / event);
    auto [left, recorded] = snapshot_now();
    EXPECT_EQ(left, 1u);
    EXPECT_FALSE(recorded);  // the commit command recorded it already
    r = vek({"commit", "-m", "the hook's edit"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
}

}  // namespace
}  // namespace vek::e2e
