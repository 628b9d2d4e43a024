// What the Git bridge's commands share: the marks files, reference names, fast-import paths and
// author texts, destination keys, and the git runner.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/ops/commit/commit.hpp"
#include "core/ops/git/fast_import.hpp"
#include "core/ops/git/marks.hpp"
#include "core/ops/git/runner.hpp"
#include "core/process/process.hpp"
#include "core/repo/repo.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// The result is dereferenced unchecked, so the text must be a valid hash: 64 hex digits, as in
// every call here.
Hash hash_of(const std::string& hex) { return *Hash::from_hex(hex); }

// The parser returns a plain map, so a bad line is no error: it adds nothing, and the good lines
// around it still count.
TEST(GitMarksFiles, VekMarksLines) {
  struct Case {
    std::string text;
    std::map<Hash, std::uint64_t> expected;
  };
  // A plus sign and a carriage return before the line feed are accepted, but a blank after the
  // number drops the line. 18446744073709551615 is 2^64 - 1, the largest value that fits; one more
  // must be dropped, not wrapped round to 0.
  const Case cases[] = {
      {kA + " 1\n" + kB + " 2\n", {{hash_of(kA), 1}, {hash_of(kB), 2}}},
      {std::string(64, 'A') + " 3", {{hash_of(kA), 3}}},  // upper case, no final line feed
      {kA + " +7\r\n", {{hash_of(kA), 7}}},
      {kA + " 7 \n", {}},                      // a blank after the number
      {kA.substr(1) + " 7\n", {}},             // 63 digits
      {kA + "7\n" + kA + " x\n" + kA + " -1\n", {}},
      {kA + " 18446744073709551616\n", {}},    // beyond 64 bits
      {kA + " 18446744073709551615\n", {{hash_of(kA), 18446744073709551615ull}}},
      {kA + " 1\n" + kA + " 9\n", {{hash_of(kA), 9}}},  // the later line wins
  };
  for (const auto& c : cases) EXPECT_EQ(git::parse_hash_numbers(c.text), c.expected) << c.text;
}

TEST(GitMarksFiles, GitMarksAndStatesLines) {
  using Marks = std::map<std::uint64_t, std::string>;
  EXPECT_EQ(git::parse_git_marks("::12 abc\n"), (Marks{{12, "abc"}}));
  EXPECT_EQ(git::parse_git_marks("12 abc\n"), (Marks{{12, "abc"}}));
  // Mark 1 is first x, then y, since the later line replaces the earlier and the blanks around its
  // value are cut. ":x 2" has no number and ":3" has no value, so neither gets an entry.
  EXPECT_EQ(git::parse_git_marks(":1 x\n:x 2\n:3\n:1  y \n"), (Marks{{1, "y"}}));
  using States = std::map<Hash, std::string>;
  // A blank with nothing after it still makes an entry, with an empty commit text.
  EXPECT_EQ(git::parse_states(kA + "  c0ffee \n" + kB + " \n"), (States{{hash_of(kA), "c0ffee"}, {hash_of(kB), ""}}));
}

TEST(GitMarksFiles, ReadMarksPrefersExportedStates) {
  TempDir dir;
  auto repo = repo::init(dir / "w");
  ASSERT_TRUE(repo) << repo.error().to_string();
  write(dir / "w/a.txt", "a\n");
  // With two Git-Commit lines in one message the first counts: the map expected below holds
  // "first" and not "second".
  auto made = commit::commit(*repo, "imported\n\nGit-Commit: first\nGit-Commit: second\n", {}, CommitSelection::whole());
  ASSERT_TRUE(made) << made.error().to_string();
  write(dir / "w/b.txt", "b\n");
  // There is no blank after the colon here, so the line is not taken as a key, and "third" must be
  // missing from changes_by_commit.
  ASSERT_TRUE(commit::commit(*repo, "no key\n\nGit-Commit:third\n", {}, CommitSelection::whole()));

  const stdfs::path dest = dir / "dest";
  auto where = git::dir_for(*repo, dest);
  ASSERT_TRUE(where);
  // The two files are joined by number: kA has mark 1 and mark 1 is c1, so c1 leads to kA; in the
  // same way c2 leads to kB through mark 2.
  write(*where / "vek-marks", kA + " 1\n" + kB + " 2\n");
  write(*where / "git-marks", ":1 c1\n:2 c2\n");
  // This gives c1 a second state, at odds with the one from the marks. The second call must add
  // its line after this one and not replace the file.
  ASSERT_TRUE(git::write_states(*repo, dest, hash_of(std::string(64, 'c')), "c1"));
  ASSERT_TRUE(git::write_states(*repo, dest, hash_of(std::string(64, 'd')), "c4"));
  EXPECT_EQ(testing::read(*where / "git-states"), std::string(64, 'c') + " c1\n" + std::string(64, 'd') + " c4\n");

  auto marks = git::read_marks(*repo, dest);
  ASSERT_TRUE(marks) << marks.error().to_string();
  // For c1 the marks win over git-states, so it stays kA and not the hash of c's. c4 is in no
  // marks file, so its state comes from git-states.
  EXPECT_EQ(marks->states_by_commit,
            (std::unordered_map<std::string, Hash>{{"c1", hash_of(kA)}, {"c2", hash_of(kB)},
                                                   {"c4", hash_of(std::string(64, 'd'))}}));
  EXPECT_EQ(marks->changes_by_commit, (std::unordered_map<std::string, Hash>{{"first", made->id}}));
}

TEST(GitMarksFiles, UnreadableFileIsAnErrorOnlyWhenAsked) {
  TempDir dir;
  fs::FileSystem& fs = fs::posix();
  // A missing file reads as empty text, so a destination without marks yet needs no special case.
  auto missing = git::read_marks_text(fs, dir / "none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  stdfs::create_directories(dir / "a-dir");
  EXPECT_FALSE(git::read_marks_text(fs, dir / "a-dir"));
  // The same directory that is an error above gives an empty map here: this reader drops the
  // failure, so its caller cannot tell it from an empty file.
  EXPECT_TRUE(git::read_hash_numbers(fs, dir / "a-dir").empty());
  // The byte 0xff never occurs in UTF-8. It makes the whole text an error, even though the first
  // line is well formed.
  write(dir / "latin1", kA + " 1\n\xff\n");
  EXPECT_FALSE(git::read_marks_text(fs, dir / "latin1"));
}

TEST(GitDestinations, KeysFollowThePathNotItsSpelling) {
  TempDir dir;
  stdfs::create_directories(dir / "repo.git");
  stdfs::create_symlink(dir / "repo.git", dir / "link");
  const std::string key = git::destination_key(dir / "repo.git");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(git::destination_key(dir / "link"), key);
  EXPECT_EQ(git::destination_key(dir / "repo.git/"), key);
  EXPECT_EQ(git::destination_key(dir / "repo.git/../repo.git"), key);
  // A path that does not exist is taken as typed.
  EXPECT_NE(git::destination_key(dir / "gone/../gone"), git::destination_key(dir / "gone"));
  // URLs are compared as text, unlike paths: a final slash gives another key.
  EXPECT_NE(git::url_key("https://h/r"), git::url_key("https://h/r/"));
}

TEST(GitDestinations, MirrorIsMadeOncePerUrl) {
  TempDir dir;
  auto repo = repo::init(dir / "w");
  ASSERT_TRUE(repo) << repo.error().to_string();
  auto made = git::mirror(*repo, "https://example.org/r");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(*made, repo->repo_dir / "git" / git::url_key("https://example.org/r") / "mirror.git");
  auto bare = git::run(*made, {"rev-parse", "--is-bare-repository"});
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, "true");
  // The extra section is a marker: it would be lost if the second call wrote the config afresh.
  write(*made / "config", "[core]\n\tbare = true\n[x]\n\tkept = 1\n");
  auto again = git::mirror(*repo, "https://example.org/r");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(testing::read(*made / "config"), "[core]\n\tbare = true\n[x]\n\tkept = 1\n");  // not made again
}

TEST(GitNames, ReferenceNamesAgreeWithGit) {
  const std::pair<std::string, bool> cases[] = {
      {"main", true},        {"feature/x", true}, {"v1.0", true},      {"a-b_c", true},     {"\xc3\xa9t\xc3\xa9", true},
      {"", false},           {"-x", false},       {"a..b", false},     {"a b", false},      {"x.lock", false},
      {"d/x.lock/y", false}, {"@", false},        {"a@{1}", false},    {"a~1", false},      {"a^", false},
      {"a:b", false},        {"a?", false},       {"a*", false},       {"a[b", false},      {"a\\b", false},
      {"/a", false},         {"a/", false},       {"a//b", false},     {".a", false},       {"a/.b", false},
      {"a.", false},         {"a\nb", false},     {"a\x7f", false},
  };
  for (const auto& [name, ok] : cases) {
    // The table is checked twice, against is_ref_name here and against git below, so a wrong
    // expectation in the table fails too.
    EXPECT_EQ(git::is_ref_name(name), ok) << name;
    // Git stores these, but its commands read them as an option and as HEAD: refused here.
    if (name.starts_with('-') || name == "@") continue;
    // The real git's verdict.
    process::Command check;
    check.program = "/usr/bin/git";
    // The prefix is needed because check-ref-format refuses a name without a slash, so "main"
    // alone would fail. The empty name becomes "refs/heads/", which git refuses for its final
    // slash.
    check.args = {"check-ref-format", "refs/heads/" + name};
    check.env = {"PATH=/usr/bin:/bin"};
    auto r = process::run(check);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success(), ok) << name;
  }
}

TEST(GitStream, PathsAreQuotedWhereNeeded) {
  // A leading quote or a control byte brings on quoting; a backslash or a quote further in does
  // not. Once a path is quoted, its backslashes are escaped too, as in the tab case. Control bytes
  // without a short escape become three octal digits: 0x1b is 27, written 033. The nul case passes
  // its length, 5, because the text would otherwise end at the zero byte.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"with space", "with space"},
      {"back\\slash", "back\\slash"},
      {"mid\"quote", "mid\"quote"},
      {"\"lead", "\"\\\"lead\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\tand\\", "\"tab\\tand\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\000x\""},
      {"esc\x1b", "\"esc\\033\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(git::quote_path(path), quoted);
}

TEST(GitStream, AuthorTexts) {
  // In the name each angle bracket becomes a blank, and the end is not trimmed, hence two blanks
  // before the address: "A b " and then " <". In the address, brackets and blanks are dropped
  // instead.
  EXPECT_EQ(git::author_text("A<b>", "a b"), "A b  <ab>");
  EXPECT_EQ(git::author_text("Ann\nX", "ann@x.org>\n"), "Ann X <ann@x.org>");
  EXPECT_EQ(git::author_text("Bo", "<bo@x>"), "Bo <bo@x>");
}

TEST(GitRunner, OutputIsTrimmedAndFailuresNameTheCommand) {
  TempDir dir;
  auto init = git::run(dir.path(), {"init", "-q"});
  ASSERT_TRUE(init) << init.error().to_string();
  // The value is stored with its leading blank, so reading back "a" shows that output is trimmed
  // at the front as well as at its end.
  ASSERT_TRUE(git::run(dir.path(), {"config", "x.y", " a"}));
  auto value = git::run(dir.path(), {"config", "--get", "x.y"});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "a");
  // With -q git prints nothing for an unknown name, so the message ends right after "failed: ".
  // The cat-file call below does print, and its error text is added there.
  auto bad = git::run(dir.path(), {"rev-parse", "--verify", "-q", "--end-of-options", "nosuch"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "git rev-parse --verify -q --end-of-options nosuch failed: ");
  auto fatal = git::run(dir.path(), {"cat-file", "-t", "--end-of-options", "nosuch"});
  ASSERT_FALSE(fatal);
  EXPECT_EQ(fatal.error().message(), "git cat-file -t --end-of-options nosuch failed: fatal: Not a valid object name nosuch");
}

TEST(Process, WritingToAChildThatExitedIsReported) {
  process::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "exit 0"};
  c.env = {"PATH=/usr/bin:/bin"};
  // 4 MiB is far more than a pipe holds. A small input could fit in the pipe's buffer and count as
  // written though the child never read it.
  c.input.assign(4 << 20, 'x');
  auto r = process::run(c);
  ASSERT_TRUE(r);
  // The child's exit status and the fate of its input are reported apart: exit 0 is a success even
  // though the input was cut off. The broken pipe arrives as an error code and must not end the
  // calling process by a signal.
  EXPECT_TRUE(r->success());
  EXPECT_FALSE(r->input_complete);
  EXPECT_EQ(r->input_error, EPIPE);
  // This child reads to the end, so the input must be reported complete, with no error.
  c.args = {"-c", "cat >/dev/null"};
  r = process::run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->input_complete);
  EXPECT_EQ(r->input_error, 0);
}

}  // namespace
}  // namespace vek
