// The built `vek` changing the sparse filter of a working copy that holds a conflict. While the
// files are as the merge wrote them, the manifest proves that nothing is uncommitted and no
// snapshot is taken; a twin of the same repository without its manifest takes the full path, and
// both must give the same output, files and operations.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace stdfs = std::filesystem;

// The output with the working-copy change's id (a fresh one at every checkout) and the
// operations' hashes and times left out.
std::string comparable(const std::string& out) {
  std::string text = std::regex_replace(out, std::regex("working copy [0-9a-f]{8}"), "working copy ID");
  return std::regex_replace(text, std::regex("(^|\n)([@o]) [0-9a-f]{12} - [^\n]*?  +vek"), "$1$2 vek");
}

// Whether standard error names a snapshot phase.
bool took_snapshot(const RunResult& r) { return r.err.find("timing snapshot") != std::string::npos; }

class ConflictedSparse : public E2eRepoTest {
 protected:
  std::string twin = dir.path() + "/twin";


  // "main" and "feature" each change the middle line of `conflicted`; other files lie in
  // in/ and out/. After the merge the working copy holds the conflict; the twin is a copy of
  // it without the manifest, so that every command there looks at the files in full.
  void conflicted_merge(const std::string& conflicted) {
    put("in/keep.txt", "kept\n");
    put("in/deep/more.txt", "more\n");
    put("out/gone.txt", "gone\n");
    put("top.txt", "top\n");
    put(conflicted, "first\nline\nlast\n");
    run_ok({"commit", "-m", "base"});
    run_ok({"bookmark", "create", "feature"});
    put(conflicted, "first\nmain says\nlast\n");
    run_ok({"commit", "-m", "main edit"});
    run_ok({"bookmark", "switch", "feature"});
    put(conflicted, "first\nfeature says\nlast\n");
    run_ok({"commit", "-m", "feature edit"});
    run_ok({"bookmark", "switch", "main"});
    auto r = vek({"merge", "feature"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_NE(r.out.find("the result has conflicts"), std::string::npos) << r.out;
    ASSERT_NE(read(conflicted).find("<<<<<<< vek conflict"), std::string::npos);

    stdfs::copy(wc, twin, stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
    for (const auto& e : stdfs::recursive_directory_iterator(twin + "/.vek"))
      if (e.path().filename() == "manifest") stdfs::remove(e.path());
  }
};

// One command's run in the repository and in its twin.
struct Both {
  RunResult here, there;
};

TEST_F(ConflictedSparse, FilterChangesMatchTheFullPathAndSkipTheSnapshotOnlyWhenNothingChanged) {
  struct Case {
    std::string name;
    std::string conflicted;  // the conflicted file's path
    std::string edit;        // its new text; empty: left as the merge wrote it
    std::string filter;
  };
  const std::vector<Case> cases = {
      {"unchanged, outside the filter", "a.txt", "", "in"},
      {"unchanged, inside the filter", "in/a.txt", "", "in"},
      {"edited, markers kept", "a.txt", "", "in"},  // edit filled below: the markers plus a line
      {"resolved", "in/a.txt", "first\nboth say\nlast\n", "in"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      stdfs::remove_all(wc);
      stdfs::remove_all(twin);
      stdfs::remove_all(home);
      stdfs::create_directories(wc);
      SetUp();
    }
    conflicted_merge(c.conflicted);
    if (::testing::Test::HasFatalFailure()) return;
    std::string edit = c.edit;
    if (c.name == "edited, markers kept") edit = read(c.conflicted) + "added\n";
    if (!edit.empty()) {
      put(c.conflicted, edit);
      std::ofstream(twin + "/" + c.conflicted, std::ios::binary | std::ios::trunc) << edit;
    }
    const bool unchanged = edit.empty();
    const auto before = working_files(wc);
    ASSERT_EQ(before, working_files(twin));

    auto both = [&](const std::vector<std::string>& args) {
      Both b{timed(args), timed(args, twin)};
      EXPECT_EQ(b.here.code, b.there.code) << args[0] << ": " << b.here.err << b.there.err;
      EXPECT_EQ(comparable(b.here.out), comparable(b.there.out)) << args[0];
      EXPECT_EQ(working_files(wc), working_files(twin)) << args[0];
      return b;
    };

    Both set = both({"sparse", c.filter});
    // The twin has no manifest to prove anything: it always looks in full.
    EXPECT_TRUE(took_snapshot(set.there));
    EXPECT_EQ(took_snapshot(set.here), !unchanged) << set.here.err;
    if (!unchanged) {
      // Uncommitted work is refused either way, and nothing is touched.
      EXPECT_EQ(set.here.code, 1);
      EXPECT_NE(set.here.err.find("the working copy has changes"), std::string::npos) << set.here.err;
      EXPECT_EQ(working_files(wc), before);
      continue;
    }
    ASSERT_EQ(set.here.code, 0) << set.here.err;
    const auto sparse = working_files(wc);
    for (const auto& [path, text] : before)
      EXPECT_EQ(sparse.contains(path), path.starts_with(c.filter + "/")) << path;
    if (c.conflicted.starts_with(c.filter + "/")) {
      EXPECT_EQ(sparse.at(c.conflicted), before.at(c.conflicted));
    }

    // Clearing the filter brings back exactly the old files, and the conflict with them.
    both({"status"});
    Both clear = both({"sparse", ""});
    EXPECT_EQ(clear.here.code, 0) << clear.here.err;
    EXPECT_FALSE(took_snapshot(clear.here)) << clear.here.err;
    EXPECT_EQ(working_files(wc), before);
    Both status = both({"status"});
    EXPECT_EQ(status.here.code, 2) << status.here.out;
    EXPECT_NE(status.here.out.find("  " + c.conflicted + "  ! unresolved\n"), std::string::npos) << status.here.out;
    both({"op", "log"});
  }
}

// A conflicted file edited with its markers kept holds the user's work though it records no
// edit: every command that moves the working copy keeps it, refusing or leaving the files.
TEST_F(ConflictedSparse, CommandsThatMoveTheWorkingCopyKeepAnEditInsideConflictMarkers) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"sparse", {"sparse", "in"}, true},
      {"bookmark switch", {"bookmark", "switch", "feature"}, true},
      {"checkout of the bookmark", {"checkout", "feature"}, true},
      {"merge", {"merge", "third"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      stdfs::remove_all(wc);
      stdfs::remove_all(twin);
      stdfs::remove_all(home);
      stdfs::create_directories(wc);
      SetUp();
    }
    run_ok({"bookmark", "create", "third"});
    conflicted_merge("a.txt");
    if (::testing::Test::HasFatalFailure()) return;
    run_ok({"bookmark", "switch", "third"});
    put("third.txt", "third\n");
    run_ok({"commit", "-m", "third"});
    run_ok({"bookmark", "switch", "main"});
    ASSERT_NE(read("a.txt").find("<<<<<<< vek conflict"), std::string::npos);
    const std::string edited = read("a.txt") + "my own line\n";
    put("a.txt", edited);

    auto r = vek(c.args);
    if (c.refused) {
      EXPECT_EQ(r.code, 1) << r.out << r.err;
    } else {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(exists("third.txt"), false) << "the working copy stays where it was";
    }
    EXPECT_EQ(read("a.txt"), edited);
    EXPECT_TRUE(exists("out/gone.txt"));
  }
}

}  // namespace
}  // namespace vek::e2e
