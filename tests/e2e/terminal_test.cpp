// Output under a real terminal, made by script(1): colour and Unicode glyphs with a UTF-8
// locale, ASCII glyphs with a POSIX locale, and no escapes at all with NO_COLOR.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/repo/repo.hpp"
#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

// Runs vek under a pseudo-terminal made by script(1): stdout and stderr are the terminal.
std::string in_terminal(const std::string& env, const std::string& args, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' && env -u NO_COLOR -u LC_ALL -u LC_CTYPE -u LANG " + env +
                    " script -qec '" + std::string(VEK_BIN) + " " + args + "' /dev/null </dev/null 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TerminalE2e, ColourAndGlyphsFollowTheLocaleAndNoColor) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir home, dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(run_vek({"init"}, {.env = {{"VEK_HOME", home.path()}}, .cwd = root}).code, 0);
  std::string env = "VEK_HOME='" + home.path() + "' VEK_AUTHOR_NAME=Ada VEK_AUTHOR_EMAIL=a@x";
  auto repo = Repo::open(root, fs::posix());
  ASSERT_TRUE(repo.has_value());
  std::string hash = repo->current_op()->first.to_hex_prefix(12);

  std::string utf8 = in_terminal(env + " LANG=C.UTF-8", "op log", root);
  EXPECT_TRUE(utf8.starts_with("\x1b[32m\u25cf\x1b[0m \x1b[2m" + hash + "\x1b[0m\x1b[2m \u00b7 \x1b[0m\x1b[2m"))
      << utf8;
  EXPECT_TRUE(utf8.ends_with("\x1b[0m  \x1b[1mvek init\x1b[0m\r\n")) << utf8;

  std::string ascii = in_terminal(env + " LC_ALL=POSIX LANG=en_US.UTF-8", "op log", root);
  EXPECT_TRUE(ascii.starts_with("\x1b[32m@\x1b[0m \x1b[2m" + hash + "\x1b[0m\x1b[2m - \x1b[0m")) << ascii;

  std::string no_color = in_terminal(env + " NO_COLOR= LANG=C.UTF-8", "op log", root);
  EXPECT_EQ(no_color.find('\x1b'), std::string::npos) << no_color;
  EXPECT_TRUE(no_color.starts_with("@ " + hash + " - ")) << no_color;

  std::string lock = in_terminal(env + " LANG=C.UTF-8", "lock nothing.txt", root);
  EXPECT_EQ(lock, "\x1b[31m\x1b[1merror:\x1b[0m nothing.txt is not marked lockable in .vekattributes\r\n");

  std::string init = in_terminal(env + " LANG=de_DE.utf8", "init sub", root);
  EXPECT_EQ(init, "\x1b[32m\u2714\x1b[0m \x1b[32mInitialized\x1b[0m vek repository in \x1b[1m" + root +
                      "/sub\x1b[0m\r\n  \x1b[2mbookmark\x1b[0m \x1b[32m\x1b[1mmain\x1b[0m\r\n  \x1b[2mauthor  \x1b[0m "
                      "\x1b[2mnone: changes carry no author until you create an identity with `vek identity "
                      "create`\x1b[0m\r\n");
}

// A spinner's success line shows the success mark once: the final message replaces the
// spinner's line instead of following a frame of its own.
TEST(TerminalE2e, SpinnerSuccessLineShowsOneMark) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
  TempDir home, dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  ASSERT_EQ(run_vek({"init"}, {.env = {{"VEK_HOME", home.path()}}, .cwd = root}).code, 0);
  const std::string env = "VEK_HOME='" + home.path() + "' VEK_AUTHOR_NAME=Ada VEK_AUTHOR_EMAIL=a@x LANG=C.UTF-8";
  struct Case {
    std::string args;
    std::string said;
  };
  const Case cases[] = {{"commit -m first", "Committed"}, {"checkpoint", "Checkpoint"}, {"clone . copy", "Cloned"}};
  for (const auto& c : cases) {
    std::ofstream(root + "/a.txt") << c.args << "\n";
    const std::string out = in_terminal(env, c.args, root);
    const auto said = out.find(c.said);
    ASSERT_NE(said, std::string::npos) << c.args << ": " << out;
    // The final line starts at the last line erase before the summary; spinner frames drawn
    // earlier are not counted.
    const auto erase = out.rfind("\x1b[2K", said);
    ASSERT_NE(erase, std::string::npos) << c.args << ": " << out;
    const std::string last = out.substr(erase, out.find('\n', said) - erase);
    std::size_t marks = 0;
    for (auto at = last.find("\u2714"); at != std::string::npos; at = last.find("\u2714", at + 1)) ++marks;
    EXPECT_EQ(marks, 1u) << c.args << ": " << out;
  }
}

}  // namespace
}  // namespace vek::e2e
