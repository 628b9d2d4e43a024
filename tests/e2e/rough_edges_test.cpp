// What a new user meets first in the terminal: the prompt of `commit -i` and the listing of
// `vek hunks` naming an added file by its path, and paths typed relative to the current
// directory, and a lock of a missing file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/repo_fixture.hpp"

namespace vek::e2e {
namespace {

class RoughEdges : public E2eRepoTest {};

// A new file is two hunks: its creation and its lines. Both name the file by its path, with
// "A" for the lines of a file that is being added, at the prompt and in the listing alike.
TEST_F(RoughEdges, AddedFileHunksShowItsPath) {
  put("docs/new.txt", "hello\n");
  auto listed = vek({"hunks"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "# hunk 0 docs\n  A docs (Dir)\n"
            "# hunk 1 docs/new.txt\n  A docs/new.txt (File)\n"
            "# hunk 2 docs/new.txt\n  A docs/new.txt\n  --- docs/new.txt\n  +hello\n");
  EXPECT_EQ(listed.out.find("<node"), std::string::npos) << listed.out;

  auto asked = vek_with_input({"commit", "-i", "-m", "x"}, "n\nn\nn\n");
  EXPECT_EQ(asked.code, 1);
  const std::string prompt = "Commit this hunk? [y]es [n]o [a]ll remaining [q]uit: ";
  EXPECT_EQ(asked.out, "# hunk 1 of 3 docs (#0)\n  A docs (Dir)\n" + prompt +
                           "# hunk 2 of 3 docs/new.txt (#1)\n  A docs/new.txt (File)\n" + prompt +
                           "# hunk 3 of 3 docs/new.txt (#2)\n  A docs/new.txt\n  --- docs/new.txt\n  +hello\n" +
                           prompt);
}

// Paths are relative to the repository root. One typed from the current directory that names
// an existing file fails with the root-relative form as a hint; one that names nothing keeps
// the plain message.
TEST_F(RoughEdges, PathsFromTheCurrentDirectoryGetTheRootRelativeHint) {
  put(".vekattributes", "*.txt lockable\n");
  put("docs/new.txt", "hello\n");
  auto committed = vek({"commit", "-m", "base"});
  ASSERT_EQ(committed.code, 0) << committed.err;
  const std::string hint = " (paths are relative to the repository root: docs/new.txt)\n";
  const std::string sub = wc + "/docs";
  struct Case {
    std::string cwd;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {wc, {"cat", "./docs/new.txt"}, "error: ./docs/new.txt is not in that state" + hint},
      {sub, {"cat", "new.txt"}, "error: new.txt is not in that state" + hint},
      {sub, {"blame", "new.txt"}, "error: new.txt is not in the working copy's base state" + hint},
      {sub, {"log", "--path", "new.txt"}, "error: new.txt is not tracked" + hint},
      {wc, {"log", "--path", "./docs/new.txt"}, "error: ./docs/new.txt is not tracked" + hint},
      {sub, {"log", "-L", "1,1:new.txt"}, "error: new.txt is not in that state" + hint},
      {wc, {"lock", "./docs/new.txt"}, "error: ./docs/new.txt is not a path inside the working copy" + hint},
      {sub, {"lock", "new.txt"}, "error: io: lock new.txt: No such file or directory (os error 2)" + hint},
      // Nothing of that name here either: the message as it always was.
      {wc, {"cat", "nope.txt"}, "error: nope.txt is not in that state\n"},
      {sub, {"log", "--path", "nope.txt"}, "error: nope.txt is not tracked\n"},
      {wc, {"lock", "./nope.txt"}, "error: ./nope.txt is not a path inside the working copy\n"},
  };
  for (const auto& c : cases) {
    auto r = vek_in(c.cwd, c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(r.out, "");
  }
}

// Locking a lockable file that is not there names the path once.
TEST_F(RoughEdges, LockOfAMissingFileNamesItOnce) {
  put(".vekattributes", "*.txt lockable\n");
  auto r = vek({"lock", "gone.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: io: lock gone.txt: No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace vek::e2e
