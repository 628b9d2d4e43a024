// The prompt's format escapes, colours and shell escaping.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ops/prompt/prompt.hpp"
#include "core/process/process.hpp"

namespace vek {
namespace {

// No value for ahead or behind means there is nothing to compare with, which renders differently
// from a count of 0.
PromptStatus status(bool dirty, bool conflicted, std::optional<std::uint64_t> ahead,
                    std::optional<std::uint64_t> behind) {
  PromptStatus s;
  s.bookmark = "main";
  s.change = "0123abcd";
  s.heads = 2;
  s.dirty = dirty;
  s.conflicted = conflicted;
  s.ahead = ahead;
  s.behind = behind;
  return s;
}

struct FormatCase {
  PromptStatus status;
  const char* format;
  const char* want;
};

TEST(PromptRenderFormat, Escapes) {
  const auto clean_even = status(false, false, 0, 0);
  const auto dirty_behind = status(true, false, 0, 1);
  const auto no_remote = status(false, false, std::nullopt, std::nullopt);
  const auto both = status(true, true, 3, 2);
  // %a and %B print a count of 0, while the signed and arrow forms leave it out; a missing count
  // prints nothing in any of them. In "%q%%%" the unknown %q stays, %% becomes one percent sign
  // and the lone one at the end stays, giving "%q%%". When a change is both dirty and conflicted,
  // %s shows the conflict sign.
  const FormatCase cases[] = {
      {clean_even, "%b %c%d%x%A%D", "main 0123abcd"},
      {dirty_behind, "%d%A%D", "*-1"},
      {dirty_behind, "%s%U%O", "\u270E\u21931"},
      {clean_even, "[%a|%B|%A|%D|%U|%O]", "[0|0||||]"},
      {no_remote, "[%a|%B|%A|%D|%U|%O]", "[|||||]"},
      {both, "%a %B %A %D %U %O", "3 2 +3 -2 \u21913 \u21932"},
      {both, "%s %x %d %h", "\u203C ! * 2"},
      {clean_even, "%s", "\u2714"},
      {clean_even, "%i", "\xE2\x9A\x9B"},
      {clean_even, "100%", "100%"},
      {clean_even, "%q%%%", "%q%%"},
      {clean_even, "%\u00e9 \u00fcber", "%\u00e9 \u00fcber"},
      {clean_even, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(prompt::render_format(c.status, c.format), c.want);
  }
}

TEST(PromptRender, ColoursAndGuards) {
  auto conflicted = status(true, true, std::nullopt, std::nullopt);
  // Red for a conflict wins over the yellow of a dirty change, and a clean one is cyan. The guards
  // around each colour code tell the shell that it takes no width; without them the shell would
  // misjudge the length of the line.
  EXPECT_EQ(prompt::render(conflicted, "%s", prompt::kBashColours), "\\[\x1b[31m\\]\u203C\\[\x1b[0m\\]");
  EXPECT_EQ(prompt::render(status(true, false, {}, {}), "%b", prompt::kZshColours), "%{\x1b[33m%}main%{\x1b[0m%}");
  EXPECT_EQ(prompt::render(status(false, false, {}, {}), "%b", prompt::kRawColours), "\x1b[36mmain\x1b[0m");
  EXPECT_EQ(prompt::colour_mode("bash")->open, "\\[");
  EXPECT_EQ(prompt::colour_mode("zsh")->close, "%}");
  EXPECT_EQ(prompt::colour_mode("raw")->shell, prompt::Shell::Raw);
  // An unknown shell gives no mode instead of falling back to raw output.
  EXPECT_FALSE(prompt::colour_mode("fish").has_value());
}

struct EscapeCase {
  const char* bookmark;
  prompt::Shell shell;
  const char* want;
};

TEST(PromptRender, HostileNamesAreEscapedForTheirShell) {
  using prompt::Shell;
  // Bash reads a prompt twice, so a dollar sign gets two backslashes: decoding leaves one, and
  // expansion then takes the dollar literally. A backslash in the name becomes four for the same
  // reason. Zsh needs one backslash, and a doubled percent sign. Control characters are dropped
  // for every shell, and a byte that is not UTF-8 becomes U+FFFD. Some literals are split in two
  // because a hex escape would otherwise swallow the letters or digits after it.
  const EscapeCase cases[] = {
      {"$(rm -rf ~)", Shell::Raw, "$(rm -rf ~)"},
      {"$(rm -rf ~)", Shell::Bash, "\\\\$(rm -rf ~)"},
      {"`id`", Shell::Bash, "\\\\`id\\\\`"},
      {"a\\[b", Shell::Bash, "a\\\\\\\\[b"},
      {"100%", Shell::Bash, "100%"},
      {"%F{red}x%(!.a.b)", Shell::Zsh, "%%F{red}x%%(!.a.b)"},
      {"$(id)", Shell::Zsh, "\\$(id)"},
      {"`id`\\", Shell::Zsh, "\\`id\\`\\\\"},
      {"a\x1b]0;title\x07z", Shell::Raw, "a]0;titlez"},
      {"tab\there\nnew\r\x7f", Shell::Bash, "tabherenew"},
      {"c1\xC2\x9B" "2J", Shell::Raw, "c12J"},
      {"bad\xff" "utf8", Shell::Raw, "bad\uFFFDutf8"},
      {"caf\u00e9 \uFFFD", Shell::Zsh, "caf\u00e9 \uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bookmark);
    PromptStatus s;
    s.bookmark = c.bookmark;
    EXPECT_EQ(prompt::render_format(s, "%b", c.shell), c.want);
  }
  // The format's own text is escaped too; the guards are not.
  PromptStatus s;
  s.bookmark = "$x";
  EXPECT_EQ(prompt::render(s, "%b $", prompt::kBashColours), "\\[\x1b[36m\\]\\\\$x \\\\$\\[\x1b[0m\\]");
  // Of the three percent signs in a row, the first two are the escaped one from the format and the
  // third opens the closing guard.
  EXPECT_EQ(prompt::render(s, "%b %%", prompt::kZshColours), "%{\x1b[36m%}\\$x %%%{\x1b[0m%}");
}

// The real shells agree: what bash shows of the escaped text after its prompt decoding and
// expansion ("${x@P}"), and what zsh shows after its full prompt expansion with PROMPT_SUBST
// ("${(%%)x}": substitution, then "%" escapes), is the name as it is, and no command runs.
std::string shell_shows(const char* shell, const char* script, const std::string& text) {
  if (!std::filesystem::exists(shell)) return text;
  process::Command c;
  c.program = shell;
  c.args = {"-c", script};
  // The text travels in a variable and is not pasted into the script, so only the prompt expansion
  // under test interprets it.
  c.env = {"X=" + text, "PATH=/usr/bin:/bin"};
  auto r = process::run(c);
  // No tested name equals this text, so a shell that fails to run cannot pass for a match.
  if (!r || !r->success()) return "<failed>";
  return std::string(r->out.begin(), r->out.end());
}

TEST(PromptRender, ShellsShowEscapedNamesAsTheyAre) {
  for (const char* name : {"$(echo pwned)", "`echo pwned`", "a\\b\\", "${HOME}", "\\$(echo pwned)", "50%", "%F{red}",
                           "\\u@\\h", "plain-name"}) {
    SCOPED_TRACE(name);
    PromptStatus s;
    s.bookmark = name;
    EXPECT_EQ(shell_shows("/bin/bash", "printf %s \"${X@P}\"", prompt::render_format(s, "%b", prompt::Shell::Bash)),
              name);
    // Without prompt_subst zsh would not expand dollar signs or backquotes, and their escaping
    // would go untested. print -r keeps backslashes as they are.
    EXPECT_EQ(shell_shows("/bin/zsh", "setopt prompt_subst; print -rn -- \"${(%%)X}\"",
                          prompt::render_format(s, "%b", prompt::Shell::Zsh)),
              name);
  }
}

}  // namespace
}  // namespace vek
