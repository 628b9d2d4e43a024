// The Git readers: log records, tree listings, the cat-file and diff-tree children, change ids
// of imported commits, and the texts of the bridge (line comparisons, escaped paths, URLs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/ops/git/commit_object.hpp"
#include "core/ops/git/import.hpp"
#include "core/ops/git/readers.hpp"
#include "core/ops/git/remote.hpp"
#include "core/ops/git/runner.hpp"
#include "core/ops/git/tree_check.hpp"
#include "core/ops/git/verify.hpp"
#include "core/util/quote.hpp"
#include "tests/unit/repo_test_util.hpp"

namespace vek {
namespace {

using namespace std::string_literals;
using testing::TempDir;

// Three distinct well-formed SHA-1 names, forty lowercase hex digits each. The parsers below only
// see text, so no such object has to exist; the last test uses the first as a name its stream
// cannot give.
const std::string kA(40, 'a');
const std::string kB(40, 'b');
const std::string kC(40, 'c');

TEST(GitLogRecords, RevListLinesAreObjectNamesOnly) {
  auto listed = git::parse_rev_list(kA + "\n" + kB + " " + kA + "\n" + kC + " " + kA + " " + kB + "\n");
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].sha, kA);
  EXPECT_TRUE((*listed)[0].parents.empty());
  EXPECT_EQ((*listed)[2].parents, (std::vector<std::string>{kA, kB}));
  // No output at all is an empty list, not an error.
  EXPECT_TRUE(git::parse_rev_list("")->empty());
  // Each input breaks one rule: no final newline, an empty line, a space with no parent after it,
  // a name that is not hex, a parent of 39 digits, uppercase digits. The second starts with a good
  // line, and still the whole output is refused rather than cut down to it.
  for (const std::string& bad : {kA, kA + "\n\n", kA + " \n", "not-a-sha\n"s, kA + " " + kB.substr(1) + "\n",
                                 std::string(40, 'A') + "\n"}) {
    SCOPED_TRACE(bad);
    auto r = git::parse_rev_list(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("unexpected git rev-list output"), std::string::npos);
  }
  // The largest 64-bit number is read exactly. One more overflows and gives 0, as do a negative
  // number and a sign without digits, so a 0 can mean the epoch or a time that could not be read.
  EXPECT_EQ(git::parse_log_time("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(git::parse_log_time("18446744073709551616"), 0u);
  EXPECT_EQ(git::parse_log_time("-5"), 0u);
  EXPECT_EQ(git::parse_log_time("+"), 0u);
}

// Raw commit objects: every field as Git wrote it, the message byte for byte whatever it holds,
// and a malformed object refused with its name.
TEST(GitLogRecords, CommitObjectsParsedStrictly) {
  const std::string head = "tree " + kA + "\nparent " + kB + "\nparent " + kC +
                           "\nauthor Ann  Lee <ann@x> 1700000000 +0100\ncommitter C <c@x> 5 +0000\n";
  // The s suffix keeps what follows the embedded NUL, where a plain literal would end. Control
  // bytes, a byte that is not UTF-8 and blank lines must all come back unchanged.
  const std::string odd = "sub\x1e" "ject\0with\x1f\xff bytes\n\n\x1e\n"s;
  // A line starting with a space continues the header above it. So the " tree" line inside the
  // signature must not replace the real tree, the line of one space must not end the headers, and
  // the " author x" line belongs to the mergetag. Only the truly empty line starts the message.
  auto full = git::parse_commit_object(kC, head + "encoding ISO-8859-1\ngpgsig -----BEGIN\n tree " + kB +
                                               "\n \n -----END\nmergetag object " + kA + "\n author x\n\n" + odd);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(full->tree, kA);
  EXPECT_EQ(full->parents, (std::vector<std::string>{kB, kC}));
  EXPECT_EQ(full->author_name, "Ann  Lee");
  EXPECT_EQ(full->author_email, "ann@x");
  // The time comes from the author line; the committer's is 5, so mixing up the two would show
  // here.
  EXPECT_EQ(full->author_time, 1700000000u);
  EXPECT_EQ(full->encoding, "ISO-8859-1");
  EXPECT_EQ(full->message, odd);
  struct Good {
    std::string raw, message;
    std::uint64_t time;
  };
  // Identities are read leniently where the headers are not. The first has an empty name and
  // address, and "+9" still reads as 9 before a zone that makes no sense. The second has no number
  // for a time and gets 0; after the blank line that ends its headers one newline is left, and
  // that is the message.
  for (const Good& g : {Good{"tree " + kA + "\nauthor <> +9 z\ncommitter a <b> 1 +0000\n", "", 9},  // no blank line
                        Good{"tree " + kA + "\nauthor a <b> x\ncommitter a <b>\n\n\n", "\n", 0}}) {
    auto r = git::parse_commit_object(kA, g.raw);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->message, g.message);
    EXPECT_EQ(r->author_time, g.time);
  }

  // Valid header lines to build from: joined in this order and followed by an empty line they make
  // a complete commit, so each case below can spoil a single thing.
  const std::string tree = "tree " + kA + "\n", author = "author a <b> 1 +0000\n", committer = "committer a <b> 1 +0000\n";
  for (const std::string& bad : {
           ""s,
           author + committer + "\n",                                      // no tree
           "tree " + kA.substr(2) + "\n" + author + committer + "\n",      // short tree
           tree + "parent zz\n" + author + committer + "\n",               // parent not hex
           tree + author + "parent " + kB + "\n" + committer + "\n",       // parent after the author
           tree + "author a b 1 +0000\n" + committer + "\n",               // no address
           tree + "author a <b 1 +0000\n" + committer + "\n",              // address not closed
           tree + author + "\n",                                           // no committer
           tree + author + "committer a\n\n",                              // committer not an identity
           tree + author + committer + author + "\n",                      // a second author
           tree + author + committer + "encoding x\nencoding y\n\n",       // a second encoding
           tree + author + committer + "gpgsig",                           // cut short
           tree + " cont\n" + author + committer + "\n",                   // continuation of the tree
           tree + author + committer + "x\0y z\n\n"s,                      // NUL in a header
           tree + author + committer + "novalue\n\n",                      // header without a value
       }) {
    // Quoted because the cases hold newlines and a NUL, which would garble the trace.
    SCOPED_TRACE(debug_quote(bad));
    auto r = git::parse_commit_object(kB, bad);
    ASSERT_FALSE(r);
    // The reason after the colon is left open; what is fixed is that the message names the object
    // passed in, here kB.
    EXPECT_NE(r.error().to_string().find("Git commit \"" + kB + "\" is malformed: "), std::string::npos)
        << r.error().to_string();
  }
}

TEST(GitLogRecords, TreeListingKeepsPathsAsTheyAre) {
  // Records end in NUL, and each piece needs its s suffix to keep that byte. The path starts after
  // the first tab, so a later tab or outer spaces belong to it. The last two records, one without
  // a tab and one without an id, are passed over without an error, which leaves three of five.
  const std::string out = "100644 blob " + kA + "\ta\tb\0"s + "100755 blob " + kB + "\t lead \0"s +
                          "160000 commit " + kC + "\tsub\0"s + "junk without tab\0"s + "100644 blob\tbad\0"s;
  auto listing = git::parse_ls_tree(out);
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing.at("a\tb"), (std::pair<std::string, std::string>{"100644", kA}));
  EXPECT_EQ(listing.at(" lead ").first, "100755");
  EXPECT_EQ(listing.at("sub"), (std::pair<std::string, std::string>{"160000", kC}));
}

// Raw trees: entries parsed as Git writes them, then every name checked; the message names the
// first bad entry, and bytes that are no tree say where they stop being one.
TEST(GitTrees, RawEntriesParsedAndNamesChecked) {
  // Ids are raw bytes in a tree and hex outside it: twenty bytes of 0x11 become forty digits "1".
  const std::string id(20, '\x11'), hex(40, '1');
  auto raw = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
  // The 20 is the id length in bytes. Nothing marks the end of an id, so a wrong length would put
  // the start of the next entry in the wrong place. Git writes a directory's mode with five
  // digits, without a leading zero.
  auto one = git::parse_tree_object(raw("100644 a.txt\0"s + id + "40000 dir\0"s + id), 20);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 2u);
  EXPECT_EQ((*one)[0].name, "a.txt");
  EXPECT_EQ((*one)[0].id, hex);
  EXPECT_FALSE((*one)[0].is_tree());
  EXPECT_TRUE((*one)[1].is_tree());
  EXPECT_EQ(git::tree_entry_problem(*one, "the root tree"), std::nullopt);

  struct Case {
    std::string raw, problem;
  };
  // These all parse, since the format itself allows such names; only the second step refuses them.
  // A file and a directory of the same name still count as a duplicate. In the last case the lone
  // 0xff byte is accepted as a name, so the problem reported is the slash in the second entry,
  // with its odd byte escaped.
  const std::vector<Case> cases = {
      {"100644 a/b\0"s + id, "the root tree has an entry named \"a/b\", with a \"/\" in it"},
      {"100644 x\0"s + id + "40000 x\0"s + id, "the root tree lists \"x\" twice"},
      {"100644 ..\0"s + id, "the root tree has an entry named \"..\", which no path can hold"},
      {"100644 \0"s + id, "the root tree has an entry named \"\", which no path can hold"},
      {"100644 \xff\0"s + id + "100644 a/\xfe\0"s + id,
       "the root tree has an entry named \"a/\\xfe\", with a \"/\" in it"},
  };
  for (const Case& c : cases) {
    auto entries = git::parse_tree_object(raw(c.raw), 20);
    ASSERT_TRUE(entries) << c.problem;
    EXPECT_EQ(git::tree_entry_problem(*entries, "the root tree"), std::optional<std::string>(c.problem));
  }

  // In the first case the id is the twenty bytes after the name's NUL: "y", a NUL and eighteen of
  // 0x11. Two bytes of 0x11 are left where the next mode should start, hence the complaint after
  // "x". In the last case the second entry has no digits before its space.
  const std::vector<Case> broken = {
      {"100644 x\0y\0"s + id, "an entry does not start with an octal mode after the entry \"x\""},
      {"100644 x\0"s + id.substr(0, 19), "an entry's object id is cut short"},
      {"100644 x"s, "an entry's name does not end"},
      {"10064a x\0"s + id, "an entry does not start with an octal mode"},
      {"100644 a\0"s + id + " b\0"s + id, "an entry does not start with an octal mode after the entry \"a\""},
  };
  for (const Case& c : broken) {
    auto entries = git::parse_tree_object(raw(c.raw), 20);
    ASSERT_FALSE(entries) << c.problem;
    EXPECT_EQ(entries.error().to_string(), c.problem);
  }
  // SHA-256 ids are 32 bytes.
  auto wide = git::parse_tree_object(raw("100644 a\0"s + std::string(32, '\x22')), 32);
  ASSERT_TRUE(wide);
  EXPECT_EQ((*wide)[0].id, std::string(64, '2'));
}

TEST(GitChangeIds, TakenFromTheTrailerBlockOnly) {
  // 32 hex digits in mixed case, since a trailer may use either.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string message;
    bool from_trailer;
  };
  // The line counts only in the last paragraph, only if another paragraph stands before it, and
  // only with the key in this exact case. A carriage return at its end is tolerated. "nothex" and
  // the remaining 26 characters have the right length of 32 but are not all digits.
  const Case cases[] = {
      {"subject\n\nChange-Id: " + id + "\n", true},
      {"subject\n\nbody\n\nSigned-off-by: x\nChange-Id: " + id + "\r\n", true},
      {"subject\n\nChange-Id: " + id.substr(1) + "\nChange-Id: " + id, true},  // 31 digits passed over
      {"subject\n\nChange-Id: nothex" + id.substr(6), false},
      {"subject\nChange-Id: " + id + "\n\nbody", false},  // quoted in the body
      {"Change-Id: " + id, false},                        // a message of one paragraph
      {"subject\n\nchange-id: " + id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ChangeId got = git::import_change_id(kA, c.message);
    if (c.from_trailer) EXPECT_EQ(got, *ChangeId::from_hex(id));
    else EXPECT_EQ(got, git::derived_change_id(kA));
  }
  // Without a usable trailer the id depends on the commit's name alone, so importing the same
  // commit again gives the same change id.
  EXPECT_EQ(git::derived_change_id(kA), git::import_change_id(kA, ""));
  EXPECT_NE(git::derived_change_id(kA), git::derived_change_id(kB));
}

TEST(GitTexts, LineComparisonsAndEscapes) {
  // A final newline adds an empty last line, so "a\nb" counts two lines and "a\nb\n" three. That
  // way a missing newline is reported, with "(end)" for the side that ran out.
  EXPECT_EQ(git::compare_lines("a\nb", "a\nb\n"), "line 3: has \"(end)\", Git has \"\" (2 lines, Git has 3)");
  EXPECT_EQ(git::compare_lines("x\n", "y\n"), "line 1: has \"x\", Git has \"y\" (2 lines, Git has 2)");
  // The text shown is cut at 60 bytes. Here that falls between the two bytes of "é", and the half
  // left over is shown as U+FFFD, so the message stays valid UTF-8.
  const std::string long_line = std::string(59, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(git::compare_lines(long_line, "b"),
            "line 1: has \"" + std::string(59, 'a') + "\xef\xbf\xbd\", Git has \"b\" (1 lines, Git has 1)");
  EXPECT_EQ(git::escaped_bytes("bad\xff" "\xc3\xa9\n"), "\"bad\\xff\xc3\xa9\\n\"");

  // User and password are dropped from what is shown while the port stays. An "@" after the host
  // belongs to the path, and a plain path is left alone.
  EXPECT_EQ(git::shown_url("https://user:pw@example.org/r.git"), "https://example.org/r.git");
  EXPECT_EQ(git::shown_url("ssh://git@host:22/r"), "ssh://host:22/r");
  EXPECT_EQ(git::shown_url("https://example.org/a@b"), "https://example.org/a@b");
  EXPECT_EQ(git::shown_url("../local.git"), "../local.git");

  // A blank line always goes before the added lines, even after an empty message, so that they
  // form a paragraph of their own.
  EXPECT_EQ(git::import_message("", kA, "A <a@b>"), "\n\nGit-Commit: " + kA + "\nGit-Author: A <a@b>\n");
  EXPECT_EQ(git::import_message("s\n\nb", kA, "A <a@b>"), "s\n\nb\n\nGit-Commit: " + kA + "\nGit-Author: A <a@b>\n");
  // Seconds become milliseconds in 64 bits: 18446744073709551 times 1000 still fits below
  // 18446744073709551615. One second more does not, and gives no value instead of wrapping round.
  EXPECT_EQ(git::import_wall_ms(18446744073709551u), 18446744073709551000u);
  EXPECT_FALSE(git::import_wall_ms(18446744073709552u));
}

// The long-lived children against a repository made by git: object contents one after
// another, and each commit's changed paths in the order asked for.
TEST(GitChildren, CatFileAndDiffTreeStayInStep) {
  TempDir dir;
  // The identity is fixed, the system configuration is off and HOME is the test's own directory,
  // so the settings of the machine cannot change the commits.
  auto sh = [&](const std::string& script) {
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && export GIT_CONFIG_NOSYSTEM=1 HOME=. GIT_AUTHOR_NAME=a GIT_AUTHOR_EMAIL=a@b "
                            "GIT_COMMITTER_NAME=a GIT_COMMITTER_EMAIL=a@b && " + script + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
  };
  // Four commits: f and an empty file, no change at all, only the mode of f, then one file removed
  // and another added. The reads below count on the log giving them oldest first.
  sh("git init -q -b main . && printf 'one\\n' > f && : > empty && git add . && git commit -qm one && "
     "git commit -q --allow-empty -m nothing && chmod +x f && git commit -qam mode && "
     "git rm -q empty && printf 'two\\n' > g && git add g && git commit -qm swap");
  auto entries = git::log(dir.path(), "main");
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 4u);

  auto cat = git::cat_file_start(dir.path());
  ASSERT_TRUE(cat);
  auto tree = git::ls_tree(dir.path(), (*entries)[0].sha);
  ASSERT_TRUE(tree);
  auto f = git::cat_file_read(*cat, tree->at("f").second);
  ASSERT_TRUE(f);
  EXPECT_EQ(as_text(*f), "one\n");
  // An object of zero bytes is a success with no content, distinct from the failure of an object
  // that is not there.
  auto empty = git::cat_file_read(*cat, tree->at("empty").second);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = git::cat_file_read(*cat, std::string(40, '0'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "git cat-file: object " + std::string(40, '0') + " not found");
  auto again = git::cat_file_read(*cat, tree->at("f").second);  // still in step after a miss
  ASSERT_TRUE(again);
  EXPECT_EQ(as_text(*again), "one\n");

  git::DiffTreePairs pairs;
  // Each pair is a commit and the one before it. The first commit has none before it and is left
  // out, so three pairs go in, and their answers must be read in this order.
  for (std::size_t i = 1; i < entries->size(); ++i) pairs.emplace_back((*entries)[i].sha, (*entries)[i - 1].sha);
  auto stream = git::diff_tree_start(dir.path(), pairs);
  ASSERT_TRUE(stream);
  // A commit that changes nothing still gets its own empty answer; were it skipped, the next read
  // would take the answer of a later commit.
  auto none = git::diff_tree_read(**stream, (*entries)[1].sha);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto mode = git::diff_tree_read(**stream, (*entries)[2].sha);
  ASSERT_TRUE(mode);
  ASSERT_EQ(mode->size(), 1u);
  EXPECT_EQ((*mode)[0].path, "f");
  EXPECT_EQ((*mode)[0].change->first, "100755");
  // The next answer in the stream belongs to the fourth commit. Asking for another name is an
  // error that gives both, rather than changes credited to the wrong commit.
  auto wrong = git::diff_tree_read(**stream, kA);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "git diff-tree: expected " + kA + ", got \"" + (*entries)[3].sha + "\"");
}

}  // namespace
}  // namespace vek
