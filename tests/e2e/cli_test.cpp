// The built `vek` end to end: exit codes, help and usage texts, the version line, the error line
// and its styling, writing failures, man pages and completion scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/e2e/vek_runner.hpp"

namespace vek::e2e {
namespace {

namespace fs = std::filesystem;

// The path is built from `__FILE__`, so the snapshots are read from the source tree while the
// tests run, not from a copy beside the test binary. The tree must still be where the compiler saw
// it.
const std::string kSnapshots = fs::path(__FILE__).parent_path() / "help";

// One command line with the exit code and the two streams it must give. An empty `out` or `err`
// means that stream must stay silent, in prefix mode too.
struct Case {
  std::vector<std::string> args;
  int code;
  std::string out;  // exact, unless prefix_only
  std::string err;  // exact, unless prefix_only
  // Loosens both streams at once; a case cannot ask for an exact `out` and a prefix of `err`. It
  // suits texts that go on at length, such as the help with its list of commands.
  bool prefix_only = false;
};

// Used for trace labels only. The space goes in only once `s` holds something, so {"git",
// "import"} gives "git import" and an empty list gives an empty string.
std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(CliE2e, ExitCodesAndTexts) {
  // The leading newline makes the blank line after the usage line, which already ends in one of
  // its own.
  const std::string usage_tail = "\nFor more information, try '--help'.\n";
  // The codes fall into three groups: 0 for success, 2 for a command line that does not parse or
  // lacks a subcommand, 1 for one that parses but whose command then fails. Help that was asked
  // for goes to standard output with 0; the same text shown because the subcommand is missing goes
  // to standard error with 2. The threshold 4294967296 is one more than the largest value allowed.
  const Case cases[] = {
      {{"-V"}, 0, "vek 0.1.0 (v0.1.0)\n", ""},
      {{"--version"}, 0, "vek 0.1.0 (v0.1.0)\n", ""},
      {{"version"}, 0, "vek 0.1.0 (v0.1.0) (repository format 2, protocol 1)\n", ""},
      {{"--plain", "version", "--json"}, 0, "{\"version\":\"0.1.0\",\"build\":\"v0.1.0\",\"protocol\":1,\"format\":2}\n", ""},
      {{"stat"},
       2,
       "",
       "error: unrecognized subcommand 'stat'\n\n  tip: a similar subcommand exists: 'status'\n\nUsage: vek [OPTIONS] "
       "<COMMAND>\n" + usage_tail},
      {{"status", "--json", "--json"},
       2,
       "",
       "error: the argument '--json' cannot be used multiple times\n\nUsage: vek status [OPTIONS]\n" + usage_tail},
      {{"squash", "X"},
       2,
       "",
       "error: the following required arguments were not provided:\n  --into <INTO>\n\nUsage: vek squash [OPTIONS] "
       "--into <INTO> <CHANGE>\n" + usage_tail},
      {{"prompt", "--color", "Bash"},
       2,
       "",
       "error: invalid value 'Bash' for '--color <COLOR>'\n  [possible values: raw, bash, zsh]\n\nUsage: vek prompt "
       "[OPTIONS]\n" + usage_tail},
      {{"policy", "root", "threshold", "4294967296"},
       2,
       "",
       "error: invalid value '4294967296' for '<N>': 4294967296 is not in 0..=4294967295\n\nUsage: vek policy root "
       "threshold [OPTIONS] <N>\n" + usage_tail},
      {{"identity", "renew", "--expires", "1.5"},
       2,
       "",
       "error: invalid value '1.5' for '--expires <EXPIRES>': invalid digit found in string\n\nUsage: vek identity "
       "renew [OPTIONS] --expires <EXPIRES>\n" + usage_tail},
      {{"git", "import", "DIR"},
       2,
       "",
       "error: the following required arguments were not provided:\n  <DEST>\n\nUsage: vek git import [OPTIONS] "
       "<GIT_DIR> <DEST>\n" + usage_tail},
      {{"bisect", "run"},
       2,
       "",
       "error: the following required arguments were not provided:\n  <COMMAND>...\n\nUsage: vek bisect run [OPTIONS] "
       "<COMMAND>...\n" + usage_tail},
      {{"--plain"}, 2, "", "error: 'vek' requires a subcommand but one was not provided\n  [subcommands: init,", true},
      {{"git", "--plain"}, 2, "", "error: 'vek git' requires a subcommand but one was not provided\n", true},
      {{}, 2, "", "Vekton: a distributed version-control system\n\nUsage: vek [OPTIONS] <COMMAND>\n\nCommands:\n", true},
      {{"policy", "root"}, 2, "", "Manage root keys and the signature threshold for policy updates\n\nUsage: vek policy root", true},
      {{"--help"}, 0, "Vekton: a distributed version-control system\n\nUsage: vek [OPTIONS] <COMMAND>\n", "", true},
      {{"help"}, 0, "Vekton: a distributed version-control system\n\nUsage: vek [OPTIONS] <COMMAND>\n", "", true},
      {{"status", "-V"}, 2, "", "error: unexpected argument '-V' found\n", true},
      {{"help", "nosuch"}, 2, "", "error: unrecognized subcommand 'nosuch'\n", true},
      {{"describe", "@"}, 1, "", "error: naming works on the working copy; to change a head's message pass -m\n"},
      {{"commit", "-F", "no-such-file"},
       1,
       "",
       "error: reading the message from no-such-file: No such file or directory (os error 2)\n"},
      {{"completions", "Bash"}, 2, "", "error: invalid value 'Bash' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]\n", true},
      {{"serve", "--tls-key", "k"}, 2, "", "error: the following required arguments were not provided:\n  --tls-cert <TLS_CERT>\n", true},
  };
  // The cases share this directory and the test puts nothing in it, so `no-such-file` is really
  // missing.
  TempDir dir;
  for (const auto& c : cases) {
    RunResult r = run_vek(c.args, {.cwd = dir.path()});
    // Names the command in each failure below; without it the cases would all report the same
    // source lines.
    SCOPED_TRACE("vek " + join(c.args));
    EXPECT_EQ(r.code, c.code);
    if (c.prefix_only) {
      EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      // Every string starts with the empty one, so the prefix check above would let through
      // whatever was printed. These two checks demand silence where nothing is expected.
      if (c.out.empty()) {
        EXPECT_EQ(r.out, "");
      }
      if (c.err.empty()) {
        EXPECT_EQ(r.err, "");
      }
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

TEST(CliE2e, CommitMessageFromStandardInput) {
  // The byte 0xff cannot occur in UTF-8, so reading the message fails, and that error is the one
  // reported although there is no repository to open either.
  RunResult bad = run_vek({"commit", "-F", "-"}, {.stdin_data = "bad \xff message\n"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: stream did not contain valid UTF-8\n");
  // A message that reads cleanly reaches the handler, which then looks for the repository.
  RunResult good = run_vek({"commit", "-F", "-"}, {.stdin_data = "subject\n"});
  EXPECT_EQ(good.code, 1);
  EXPECT_TRUE(good.err.starts_with("error: opening repository: ")) << good.err;
}

TEST(CliE2e, ErrorPrefixStyling) {
  // Red, bold, the prefix, then a reset before the message: only `error:` is styled, and the text
  // after it must carry no escapes.
  const std::string styled = "\x1b[31m\x1b[1merror:\x1b[0m naming works";
  RunResult tty = run_vek({"describe", "x"}, {.stdout_kind = StdoutKind::Terminal});
  EXPECT_EQ(tty.code, 1);
  EXPECT_TRUE(tty.err.starts_with(styled)) << tty.err;

  // Still a terminal, so only the variable can account for the missing colour.
  RunResult no_color = run_vek({"describe", "x"}, {.env = {{"NO_COLOR", ""}}, .stdout_kind = StdoutKind::Terminal});
  EXPECT_TRUE(no_color.err.starts_with("error: naming works")) << no_color.err;

  // The flag does the same as the variable, here given before the subcommand.
  RunResult plain = run_vek({"--plain", "describe", "x"}, {.stdout_kind = StdoutKind::Terminal});
  EXPECT_TRUE(plain.err.starts_with("error: naming works")) << plain.err;

  // Nothing turns the colour off here; it is absent because this run has no terminal.
  RunResult file = run_vek({"describe", "x"});
  EXPECT_TRUE(file.err.starts_with("error: naming works")) << file.err;
}

TEST(CliE2e, FailedWritesToStandardOutputAreErrors) {
  // The first element spells out its type so that the type of the list can be deduced; the other
  // braces are then converted to it. The commands cover a short line, a generated script, help
  // texts and a man page, and each must notice that its output was lost.
  for (std::vector<std::string> args : {std::vector<std::string>{"version"}, {"completions", "bash"}, {"--help"},
                                        {"man"}, {"status", "--help"}}) {
    RunResult r = run_vek(args, {.stdout_kind = StdoutKind::DevFull});
    SCOPED_TRACE(join(args));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: writing to standard output: No space left on device (os error 28)\n");
  }
}

TEST(CliE2e, ClosedPipeEndsSilently) {
  RunResult r = run_vek({"completions", "bash"}, {.stdout_kind = StdoutKind::ClosedPipe});
  // The process must die of the signal, not exit with a code and an error line as it does on a
  // full device. That is how a command in a pipeline ends when its reader stops early.
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

// The stems of the files in the snapshot directory, so `vek_git_import.txt` gives
// `vek_git_import`. The extension is not looked at, so each file put there becomes a test case. A
// directory is listed in no fixed order; sorting keeps the order of the tests stable.
std::vector<std::string> snapshot_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kSnapshots)) names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The cases of `HelpSnapshot` come from the files themselves, so a lost snapshot would merely drop
// its test. This fixed count makes the loss a failure. It equals the number of pages in
// `ManPages`, and the two numbers have to change together.
TEST(CliE2e, EveryCommandHasAHelpSnapshot) { EXPECT_EQ(snapshot_names().size(), 111u); }

class HelpSnapshot : public ::testing::TestWithParam<std::string> {};

// `vek A B --help` prints the snapshot vek_A_B.txt, and `vek help A B` prints the same.
TEST_P(HelpSnapshot, Matches) {
  const std::string& name = GetParam();
  std::vector<std::string> args;
  // Skips `vek_`. The name `vek` alone is shorter than that, so the loop does not run and the root
  // command is checked with no words.
  size_t start = 4;
  // Cuts the name at each underscore. For `vek_git_import` the first underscore found is at 7,
  // which gives `git` and moves `start` to 8; then none is found, the rest gives `import`, and
  // `start` reaches the end. Hyphens stay, so a command such as `sign-challenge` remains one word.
  while (start < name.size()) {
    size_t end = name.find('_', start);
    args.push_back(name.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? name.size() : end + 1;
  }
  // Copied before `--help` is added to `args`, which would otherwise end up in the `help` form
  // too.
  std::vector<std::string> via_help{"help"};
  via_help.insert(via_help.end(), args.begin(), args.end());
  args.push_back("--help");
  RunResult r = run_vek(args);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, read_file(kSnapshots + "/" + name + ".txt"));
  EXPECT_EQ(r.err, "");
  RunResult h = run_vek(via_help);
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, r.out);
}

INSTANTIATE_TEST_SUITE_P(AllCommands, HelpSnapshot, ::testing::ValuesIn(snapshot_names()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so hyphens are replaced. The results must stay distinct: two
                           // snapshots that differ only in `-` against `_` would collide.
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// `command -v` succeeds only when the shell can find the program. The name goes into the command
// unquoted, so pass plain program names.
bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns what the command wrote to standard output. Standard error is included only if the
// command itself redirects it, as with `2>&1`. The exit status is dropped and a failed `popen`
// gives an empty string, so callers have only the text to judge by.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CliE2e, ManPages) {
  TempDir dir;
  // None of these three levels exists yet, so the command has to create the parents as well.
  std::string target = dir.path() + "/share/man/man1";
  RunResult r = run_vek({"man", "--dir", target});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "* Wrote 111 man pages to " + target + "\n");
  EXPECT_TRUE(fs::exists(target + "/vek.1"));
  EXPECT_TRUE(fs::exists(target + "/vek-identity-sign-challenge.1"));
  EXPECT_TRUE(fs::exists(target + "/vek-policy-root-threshold.1"));
  // `help` gets no page of its own, though the command line accepts it.
  EXPECT_FALSE(fs::exists(target + "/vek-help.1"));

  EXPECT_EQ(run_vek({"man", "--dir", target}).out, "* Wrote 111 man pages to " + target + "\n");
  // The number reported covers the `.1` files in the directory, not just those written: 111 and
  // `other.1` make 112, while `old.1.gz` and `notes.txt` do not count. Each temporary stream
  // closes at the end of its statement, so the files are complete before the next run.
  std::ofstream(target + "/other.1") << ".TH other 1\n";
  std::ofstream(target + "/old.1.gz") << "x";
  std::ofstream(target + "/notes.txt") << "x";
  EXPECT_EQ(run_vek({"man", "--dir", target}).out, "* Wrote 112 man pages to " + target + "\n");

  // One groff run over every page: any warning names the page's title. `make` installs groff-base.
  ASSERT_TRUE(have("groff")) << "groff is missing; `make` installs it from groff-base";
  // Leaves out `other.1`, a stub made by this test whose warnings would say nothing about the
  // generated pages.
  std::string files;
  for (const auto& entry : fs::directory_iterator(target))
    if (entry.path().extension() == ".1" && entry.path().filename() != "other.1")
      files += " '" + entry.path().string() + "'";
  // `-z` suppresses the formatted output and `-ww` turns on all warnings, so whatever text comes
  // back is a complaint.
  EXPECT_EQ(shell_output("groff -man -z -ww" + files + " 2>&1"), "");

  // On a terminal the success line is green, with the Unicode glyph under a UTF-8 locale.
  RunResult styled = run_vek({"man", "--dir", target}, {.env = {{"LANG", "C.UTF-8"}}, .stdout_kind = StdoutKind::Terminal});
  // The count is still 112 because `other.1` is still there. The line ends in `\r\n` because a
  // terminal turns the newline written to it into that pair.
  EXPECT_EQ(styled.out, "\x1b[32m\u2714\x1b[0m \x1b[32mWrote 112 man pages to " + target + "\x1b[0m\r\n");

  // Without `--dir` the root page goes to standard output. Its references to other pages write the
  // hyphen as `\-`, the roff form.
  RunResult root = run_vek({"man"}, {.cwd = dir.path()});
  EXPECT_EQ(root.code, 0);
  EXPECT_NE(root.out.find(".TH vek 1"), std::string::npos);
  EXPECT_NE(root.out.find("vek\\-bookmark(1)"), std::string::npos);

  // A regular file stands where a parent directory is needed, so creating `sub` under it must
  // fail.
  std::ofstream(dir.path() + "/file") << "x";
  RunResult blocked = run_vek({"man", "--dir", dir.path() + "/file/sub"});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_TRUE(blocked.err.starts_with("error: Not a directory")) << blocked.err;
}

// Writes the script for `shell` into the directory and returns its path.
std::string script_for(const TempDir& dir, const std::string& shell) {
  RunResult r = run_vek({"completions", shell});
  // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
  // returning void. After a failure the path is still returned and the caller goes on.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  std::string path = dir.path() + "/vek." + shell;
  std::ofstream(path) << r.out;
  return path;
}

// Bash is required; zsh, fish and elvish are tried only where they are installed, so a pass does
// not prove that those three ran.
TEST(CliE2e, CompletionScriptsComplete) {
  TempDir dir;
  {
    std::string s = script_for(dir, "bash");
    // Sets by hand what bash provides during completion: the words, and the index, from 0, of the
    // one being completed. In the second call `--plain` stands before the subcommand, so the empty
    // word is number 4, and the script must still find `prompt`.
    std::ofstream(dir.path() + "/t.bash") << "source '" << s << "'\n"
                                          << "COMP_WORDS=(vek bookmark cr); COMP_CWORD=2; _vek; echo \"${COMPREPLY[*]}\"\n"
                                          << "COMP_WORDS=(vek --plain prompt --color ''); COMP_CWORD=4; _vek; "
                                             "echo \"${COMPREPLY[*]}\"\n"
                                          << "COMP_WORDS=(vek identity delegate r); COMP_CWORD=3; _vek; echo "
                                             "\"${COMPREPLY[*]}\"\n";
    EXPECT_EQ(shell_output("bash '" + dir.path() + "/t.bash'"), "create\nraw bash zsh\nremove\n");
  }
  if (have("zsh")) {
    // The stubs print the candidates instead of offering them: `compadd -a` prints the array it is
    // given by name, and `_describe` prints the entries that begin with PREFIX, cut at the colon.
    // CURRENT counts from 1, so `th` in `vek policy root th` is word 4.
    std::string s = script_for(dir, "zsh");
    // Completion functions are driven directly, with the completion builtins standing in.
    std::ofstream(dir.path() + "/t.zsh")
        << "compdef() { :; }\n"
        << "compadd() { if [[ $1 == -a ]]; then print -r -- ${(P)2}; else print -r -- \"$@\"; fi }\n"
        << "_describe() { local d; for d in ${(P)4}; do [[ $d == ${PREFIX}* ]] && print -r -- ${d%%:*}; done }\n"
        << "_files() { print FILES; }\n"
        << "source '" << s << "'\n"
        << "words=(vek policy root th); CURRENT=4; PREFIX=th; _vek\n"
        << "words=(vek completions ''); CURRENT=3; PREFIX=z; _vek\n"
        << "words=(vek prompt --color ''); CURRENT=4; PREFIX=''; _vek\n";
    // `-f` keeps the user's startup files from changing the result.
    EXPECT_EQ(shell_output("zsh -f '" + dir.path() + "/t.zsh'"), "threshold\nzsh\nraw bash zsh\n");
  }
  if (have("fish")) {
    std::string s = script_for(dir, "fish");
    // `complete -C` prints the candidates for a command line, each with its description after a
    // tab. The three colour values share the description of their option.
    std::string out = shell_output("fish -c \"source '" + s +
                                   "'; complete -C 'vek git ex'; complete -C 'vek prompt --color '\"");
    EXPECT_EQ(out,
              "export\tExport the current bookmark to a Git repository (created bare if absent)\n"
              "bash\tColour by state (cyan clean, yellow dirty, red conflicted): raw escapes, or guarded for a bash or "
              "zsh PS1\n"
              "raw\tColour by state (cyan clean, yellow dirty, red conflicted): raw escapes, or guarded for a bash or "
              "zsh PS1\n"
              "zsh\tColour by state (cyan clean, yellow dirty, red conflicted): raw escapes, or guarded for a bash or "
              "zsh PS1\n");
  }
  if (have("elvish")) {
    std::string s = script_for(dir, "elvish");
    // The editor module exists only interactively, so the completer is bound to a plain variable.
    std::string body = read_file(s);
    std::string from = "set edit:completion:arg-completer[vek] = ";
    // Must be fatal: `replace` throws when given the position of a text that was not found.
    ASSERT_NE(body.find(from), std::string::npos);
    body.replace(body.find(from), from.size(), "var completer = ");
    std::ofstream(dir.path() + "/t.elv") << body << "\n"
                                         << "echo (str:join ' ' [($completer vek workspace '')])\n"
                                         << "echo (str:join ' ' [($completer vek completions '')])\n";
    // Errors from elvish are captured too, so a script that does not load shows its reason in the
    // failure message.
    std::string out = shell_output("elvish '" + dir.path() + "/t.elv' 2>&1");
    EXPECT_NE(out.find("add list forget help --plain --help -h"), std::string::npos) << out;
    EXPECT_NE(out.find("bash elvish fish powershell zsh"), std::string::npos) << out;
  }
  // PowerShell is not started; only the line that registers the completer is looked for.
  RunResult ps = run_vek({"completions", "powershell"});
  EXPECT_EQ(ps.code, 0);
  EXPECT_NE(ps.out.find("Register-ArgumentCompleter -Native -CommandName 'vek'"), std::string::npos);
}

}  // namespace
}  // namespace vek::e2e
