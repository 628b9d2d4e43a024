// What a new user meets first in the terminal: the prompt of `commit -i` and the listing of
// `vek hunks` naming an added file by its path, and paths typed relative to the current
// directory.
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

}  // namespace
}  // namespace vek::e2e
