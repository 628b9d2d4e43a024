// The built `vek` on a fresh repository: commit (whole, by paths, by hunks, at the prompt),
// status, hunks, discard and resolve, with their exact lines, JSON, errors and exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

class WorkingCopyCommands : public E2eRepoTest {
 protected:

  void commit_all(const std::string& msg = "base") {
    auto r = vek({"commit", "-m", msg});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

const std::regex kCommitted(R"(\* Committed [0-9a-f]{8} #[0-9a-f]{12}  (.*)\n)");

TEST_F(WorkingCopyCommands, CommitPrintsOneSummaryLine) {
  put("a.txt", "one\n");
  auto r = vek({"commit", "-m", "first line\nsecond line\n"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kCommitted)) << r.out;
  EXPECT_EQ(m[1], "first line");
  // The first change of a repository without an identity is told that it has no author.
  EXPECT_TRUE(r.err.starts_with("warning: this change has no author")) << r.err;

  // An empty first line gives an empty subject... as the display helper renders it.
  put("a.txt", "two\n");
  r = vek({"commit", "-m", "\nbody"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, m, kCommitted)) << r.out;
  EXPECT_EQ(r.err, "");  // said once
}

TEST_F(WorkingCopyCommands, CommitRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case clean[] = {
      {{"commit", "-m", "x"}, "", "error: nothing to commit: the working copy matches its base\n"},
      {{"commit", "-F", "missing.txt"}, "", "error: reading the message from missing.txt: "},
      {{"commit", "-i", "-m", "x"}, "", "error: nothing to commit: the working copy matches its base\n"},
  };
  for (const auto& c : clean) {
    auto r = vek_with_input(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
  }
  put("a.txt", "a\n");
  const Case dirty[] = {
      {{"commit", "-m", " \n\t"}, "", "error: a commit message is required\n"},
      {{"commit", "-m", "x", "nope.txt"}, "", "error: nothing selected to commit\n"},
      {{"commit", "-m", "x", "--hunks", "42"}, "", "error: nothing selected to commit\n"},
      {{"commit", "-F", "-"}, "\xff\xfe\n", "error: stream did not contain valid UTF-8\n"},
      {{"commit", "-i", "-m", "x"}, "", "error: aborted\n"},
      {{"commit", "-i", "-m", "x"}, "q\n", "error: aborted; nothing committed\n"},
      {{"commit", "-i", "-m", "x"}, "n\nn\n", "error: no hunks chosen; nothing committed\n"},
      {{"commit", "-i", "-m", "x", "other/"}, "", "error: no hunks chosen; nothing committed\n"},
      {{"commit", "-m", "x", "--depends-on", "zzzz"}, "", "error: no change matches zzzz\n"},
  };
  for (const auto& c : dirty) {
    auto r = vek_with_input(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  // -F - with invalid UTF-8: the system's message alone.
  auto r = vek_with_input({"commit", "-F", "-"}, "\xff\n");
  EXPECT_EQ(r.err.find("reading the message"), std::string::npos) << r.err;
  // Nothing was committed by any of them.
  r = vek({"commit", "-m", "now"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(WorkingCopyCommands, PartialCommitsReportWhatIsLeft) {
  put("a.txt", "a\n");
  put("b.txt", "b\n");
  put("c.txt", "c\n");
  auto r = vek({"commit", "-m", "just a", "a.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::smatch m;
  std::string first = r.out.substr(0, nl + 1);
  EXPECT_TRUE(std::regex_match(first, m, kCommitted)) << r.out;
  EXPECT_EQ(r.out.substr(nl + 1), "  i 2 paths left uncommitted\n");

  // Hunks: the creates of b.txt and c.txt (0, 1), then their inserts (2, 3).
  r = vek({"hunks"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# hunk 0 b.txt\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("# hunk 3 c.txt\n"), std::string::npos) << r.out;

  r = vek({"commit", "-m", "c", "--hunks", "3", "b.txt", "-i"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "  i 1 path left uncommitted\n");

  // The prompt: the remaining hunk is shown, asked again after "yes", taken with " y ".
  r = vek_with_input({"commit", "-i", "-m", "b"}, "yes\n y \ny\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# hunk 1 of 2 b.txt (#0)\n", 0), 0u) << r.out;
  const std::string q = "Commit this hunk? [y]es [n]o [a]ll remaining [q]uit: ";
  auto first_q = r.out.find(q);
  ASSERT_NE(first_q, std::string::npos);
  EXPECT_EQ(r.out.substr(first_q, 2 * q.size()), q + q);  // "yes" asks the same question again
  EXPECT_NE(r.out.find("# hunk 2 of 2 b.txt (#1)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("left uncommitted"), std::string::npos);
  r = vek({"status"});
  EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
}

TEST_F(WorkingCopyCommands, StatusLinesAndJson) {
  auto r = vek({"status"});
  std::smatch m;
  const std::regex clean(R"(On main - working copy [0-9a-f]{8} - 0 heads\n  \* nothing to commit, working copy clean\n)");
  EXPECT_TRUE(std::regex_match(r.out, m, clean)) << r.out;
  EXPECT_EQ(r.code, 0);

  put("a.txt", "a\n");
  put("b.txt", "b\n");
  commit_all();
  r = vek({"status"});
  const std::regex one_head(R"(On main - working copy [0-9a-f]{8} - 1 head\n  \* nothing to commit, working copy clean\n)");
  EXPECT_TRUE(std::regex_match(r.out, m, one_head)) << r.out;

  put("a.txt", "a2\n");
  put("c.txt", "c\n");
  fs::remove(fs::path(wc) / "b.txt");
  r = vek({"status"});
  EXPECT_EQ(r.code, 0);
  const std::regex changed(
      R"(On main - working copy [0-9a-f]{8} - 1 head\n\n  ~ modified  a\.txt\n  - removed   b\.txt\n  \+ added     c\.txt\n)");
  EXPECT_TRUE(std::regex_match(r.out, m, changed)) << r.out;

  r = vek({"status", "--json"});
  EXPECT_EQ(r.code, 0);
  const std::regex doc(
      R"(\{"bookmark":"main","working_copy":"[0-9a-f]{32}","heads":1,"clean":false,"conflicted":false,"paths":\[\{"path":"a\.txt","status":"Modified"\},\{"path":"b\.txt","status":"Removed"\},\{"path":"c\.txt","status":"Added"\}\],"conflicts":\[\]\}\n)");
  EXPECT_TRUE(std::regex_match(r.out, m, doc)) << r.out;
}

TEST_F(WorkingCopyCommands, HunksListingAndJson) {
  auto r = vek({"hunks"});
  EXPECT_EQ(r.out, "No hunks: the working copy matches its base.\n");
  EXPECT_EQ(r.code, 0);
  r = vek({"hunks", "--json"});
  EXPECT_EQ(r.out, "[]\n");

  put("a.txt", "x\n");
  r = vek({"hunks", "--json"});
  const std::regex doc(R"(\[\{"index":0,"path":"a\.txt","text":"[^"]*"\},\{"index":1,"path":"a\.txt","text":"[^"]*\+x\\n[^"]*"\}\]\n)");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(r.out, m, doc)) << r.out;
}

TEST_F(WorkingCopyCommands, DiscardPathsAndHunks) {
  auto r = vek({"discard"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: name paths to restore, or --hunks to undo chosen hunks\n");

  put("a.txt", "a\n");
  put("src/b.txt", "b\n");
  put("src/keep.txt", "k\n");
  commit_all();
  put("a.txt", "changed\n");
  fs::remove(fs::path(wc) / "src/b.txt");
  put("new.txt", "new\n");
  put("srcx/c.txt", "c\n");

  r = vek({"discard", "src", "a.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Discarded 2 paths restored to the working copy's base\n");
  EXPECT_EQ(read("a.txt"), "a\n");
  EXPECT_EQ(read("src/b.txt"), "b\n");
  EXPECT_TRUE(exists("srcx/c.txt"));
  EXPECT_TRUE(exists("new.txt"));

  r = vek({"discard", "nothing-here"});
  EXPECT_EQ(r.out, "* Discarded 0 paths restored to the working copy's base\n");

  // Hunks of two added files: both go.
  r = vek({"discard", "--hunks", "0,1,2,3,4"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "* Discarded 2 paths restored to the working copy's base\n");
  EXPECT_FALSE(exists("new.txt"));
  EXPECT_FALSE(exists("srcx/c.txt"));
  r = vek({"status"});
  EXPECT_NE(r.out.find("nothing to commit, working copy clean"), std::string::npos) << r.out;
}

// Each hunk of an added file taken back on its own: the tree edit takes the file with it, the
// text alone leaves it empty and still added, and a number naming nothing changes nothing and
// says so. A new directory's tree edit takes everything below it.
TEST_F(WorkingCopyCommands, DiscardEachHunkOfAnAddedFile) {
  put("a.txt", "a\n");
  commit_all();
  put("h.txt", "h\n");
  // Hunk 0 is the file's tree edit, hunk 1 its text.
  auto r = vek({"hunks"});
  ASSERT_EQ(r.out, "# hunk 0 h.txt\n  A h.txt (File)\n# hunk 1 h.txt\n  A h.txt\n  --- h.txt\n  +h\n");
  struct Case {
    std::string name;
    std::vector<std::string> files;  // added before the discard
    std::string hunks;
    std::string out;
    std::map<std::string, std::optional<std::string>> after;  // none: gone
    bool clean;
  } cases[] = {
      {"the tree edit", {"h.txt"}, "0", "* Discarded 1 path restored to the working copy's base\n", {{"h.txt", std::nullopt}}, true},
      {"the text", {"h.txt"}, "1", "* Discarded 1 path restored to the working copy's base\n", {{"h.txt", ""}}, false},
      {"both", {"h.txt"}, "0,1", "* Discarded 1 path restored to the working copy's base\n", {{"h.txt", std::nullopt}}, true},
      {"no such hunk", {"h.txt"}, "9", "* Discarded 0 paths restored to the working copy's base\n", {{"h.txt", "h\n"}}, false},
      {"a new directory", {"d/e/x.txt", "d/y.txt"}, "0", "* Discarded 2 paths restored to the working copy's base\n",
       {{"d/e/x.txt", std::nullopt}, {"d/y.txt", std::nullopt}, {"d", std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(wc) / "h.txt");
    fs::remove_all(fs::path(wc) / "d");
    for (const auto& f : c.files) put(f, "h\n");
    r = vek({"discard", "--hunks", c.hunks});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    for (const auto& [path, text] : c.after) {
      EXPECT_EQ(exists(path), text.has_value()) << path;
      if (text && exists(path)) {
        EXPECT_EQ(read(path), *text) << path;
      }
    }
    r = vek({"status"});
    EXPECT_EQ(r.out.find("nothing to commit, working copy clean") != std::string::npos, c.clean) << r.out;
  }
}

// The snapshot a discard takes is logged under the command whose listing it works from:
// discarding paths under its own name, discarding hunks under that of `vek hunks` and
// `vek commit --hunks`, which number the hunks it is given.
TEST_F(WorkingCopyCommands, DiscardLogsItsSnapshotUnderTheCommandItWorksFrom) {
  struct Run {
    std::vector<std::string> args;
    std::string snapshot;
  };
  const Run runs[] = {{{"discard", "--hunks", "0,1"}, "vek commit (snapshot)"},
                      {{"discard", "a.txt"}, "vek discard (snapshot)"}};
  put("a.txt", "a\n");
  commit_all();
  for (const auto& [args, snapshot] : runs) {
    put("a.txt", "changed " + args.back() + "\n");
    const std::string before = vek({"op", "log"}).out;
    auto r = vek(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read("a.txt"), "a\n") << args.back();
    const std::string after = vek({"op", "log"}).out;
    // The entries discard added sit above the ones there before.
    ASSERT_GT(after.size(), before.size()) << after;
    const std::string added = after.substr(0, after.find('\n') + 1);
    EXPECT_TRUE(added.ends_with("  " + snapshot + "\n")) << args.back() << ": " << after;
  }
}

TEST_F(WorkingCopyCommands, DiscardRemovesALinkAsALink) {
  put("keep.txt", "k\n");
  commit_all();
  fs::path outside = fs::path(dir.path()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious.txt") << "p\n";
  fs::create_directory_symlink(outside, fs::path(wc) / "link");
  auto r = vek({"discard", "link"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(exists("link"));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(WorkingCopyCommands, ResolveWithoutConflicts) {
  auto r = vek({"resolve"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "The working copy's base has no conflicts.\n");
  r = vek({"resolve", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"conflicted\":false"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vek::e2e
