// The command-line parser's conventions and the records it produces, driven through the real tree.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <variant>

#include "cli/args/help.hpp"
#include "cli/args/parser.hpp"
#include "cli/args/suggest.hpp"
#include "cli/args/values.hpp"
#include "cli/records.hpp"
#include "cli/tree/tree.hpp"
#include "cli/ui/output_mode.hpp"
#include "core/util/utf8.hpp"

namespace vek::cli {
namespace {

using args::ParseExit;

// The outcome of one command line, with one member filled: exit when the parser stopped, cli when
// the matches became a record, conversion_error when that conversion failed.
struct Parsed {
  std::optional<Cli> cli;
  std::optional<ParseExit> exit;
  std::string conversion_error;
};

// Runs both stages a command line passes through: args::parse turns words into matches, then
// cli_from_matches turns these into a typed record. An exit returns before the second stage, as
// there are no matches to convert. The tree is built once and reused by later calls.
Parsed parse(std::vector<std::string> argv) {
  static const args::CommandDef tree = build_cli();
  auto r = args::parse(tree, argv);
  Parsed p;
  if (auto* e = std::get_if<ParseExit>(&r)) {
    p.exit = *e;
    return p;
  }
  auto c = cli_from_matches(std::get<args::Matches>(r));
  if (!c) p.conversion_error = c.error().message;
  else p.cli = std::move(*c);
  return p;
}

// Gives the record of command T, or throws with the parser's or the conversion's own text, which
// GoogleTest reports as the failure. This spares the callers a check before each field they read.
template <class T>
T get_cmd(std::vector<std::string> argv) {
  auto p = parse(argv);
  if (!p.cli) throw std::runtime_error(p.exit ? p.exit->text : p.conversion_error);
  auto* x = std::get_if<T>(&p.cli->command.v);
  // parse received its own copy of argv, so the words are still here to be named.
  if (!x) throw std::runtime_error("another command: " + argv[0]);
  return *x;
}

// The first line of a usage error, without "error: ".
std::string usage_error(std::vector<std::string> argv) {
  auto p = parse(argv);
  EXPECT_TRUE(p.exit.has_value());
  // The expectation above does not stop the function, so this return keeps a missing exit from
  // being dereferenced; the empty string then fails the caller's comparison.
  if (!p.exit) return {};
  EXPECT_EQ(p.exit->code, 2);
  EXPECT_TRUE(p.exit->to_stderr);
  const std::string& t = p.exit->text;
  EXPECT_TRUE(t.starts_with("error: ")) << t;
  // "error: " is 7 characters long, so the text starts at 7 and its length is the newline's
  // position less 7: for "error: bad\n" the newline is at 10, which leaves 3 characters, "bad".
  return t.substr(7, t.find('\n') - 7);
}

// Counts the given command as well as those below it, so a command without subcommands gives 1 and
// the tree's total includes the root.
size_t count_commands(const args::CommandDef& c) {
  size_t n = 1;
  for (const auto& s : c.subcommands) n += count_commands(s);
  return n;
}

TEST(CliTree, HoldsTheCommandsInTheirOrderAndOnePagePerCommand) {
  auto tree = build_cli();
  const char* order[] = {"init", "clone", "deepen", "sparse", "status", "prompt", "commit", "squash", "rebase",
                         "blame", "bisect", "log", "diff", "cat", "root", "version", "discard", "hunks", "describe",
                         "amend", "split", "abandon", "show", "checkout", "resolve", "undo", "checkpoint",
                         "completions", "man", "doctor", "fsck", "gc", "op", "lock", "unlock", "workspace",
                         "bookmark", "merge", "submodule", "receipt", "tag", "remote", "fetch", "pull", "push",
                         "serve", "identity", "seal", "proposal", "verify", "git", "policy", "config"};
  // Stops here on a wrong size, since the loop below indexes 53 entries without a further check.
  ASSERT_EQ(tree.subcommands.size(), 53u);
  for (size_t i = 0; i < 53; ++i) EXPECT_EQ(tree.subcommands[i].name, order[i]);
  // The root, the 53 commands directly under it and 57 nested deeper.
  EXPECT_EQ(count_commands(tree), 111u);
}

TEST(CliTree, ArgumentNamesFollowTheirIds) {
  // Long names are the id with hyphens, value names the id in capitals, except where a command
  // names them otherwise.
  std::function<void(const args::CommandDef&)> walk = [&](const args::CommandDef& c) {
    for (const auto& a : c.args) {
      // Both spellings derive from the id: "tls_cert" gives the long name "tls-cert" and the value
      // name "TLS_CERT", as in "--tls-cert <TLS_CERT>".
      std::string dashed = a.id, upper = a.id;
      for (auto& ch : dashed)
        if (ch == '_') ch = '-';
      // std::toupper is undefined for negative values other than EOF, which a plain char may hold,
      // hence the cast to unsigned char first.
      for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Positionals are told by their place and have no long name to compare. "tokens" collects
      // repeated --token options, and "lines" is given as -L only.
      if (!a.positional() && a.id != "tokens" && a.id != "lines") {
        EXPECT_EQ(a.long_name, dashed) << a.id;
      }
      // These three show a value name of their own in usage texts: START,END:PATH for "lines",
      // NAME for "delete" and N for "last".
      if (a.id != "lines" && a.id != "delete" && a.id != "last") {
        EXPECT_EQ(a.value_name, upper) << a.id;
      }
    }
    for (const auto& s : c.subcommands) walk(s);
  };
  walk(build_cli());
}

TEST(CliValues, IntegerParsersGiveTheirReasons) {
  // value is read when ok is set, reason when it is not; the other one is a filler.
  struct Case {
    const char* in;
    bool ok;
    std::uint64_t value;
    const char* reason;
  };
  // The limits sit side by side: 18446744073709551615 is the largest 64-bit value and one more is
  // refused. A leading "+" is taken, but not a minus, a space or a sign alone.
  const Case u64_cases[] = {
      {"0", true, 0, ""},
      {"+30", true, 30, ""},
      {"18446744073709551615", true, 18446744073709551615ull, ""},
      {"18446744073709551616", false, 0, "number too large to fit in target type"},
      {"", false, 0, "cannot parse integer from empty string"},
      {"+", false, 0, "invalid digit found in string"},
      {"-1", false, 0, "invalid digit found in string"},
      {"1.5", false, 0, "invalid digit found in string"},
      {" 1", false, 0, "invalid digit found in string"},
  };
  for (const auto& c : u64_cases) {
    auto r = args::parse_u64(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error(), c.reason) << c.in;
    }
  }
  // The 32-bit parser tells three failures apart: a number outside its range is quoted with that
  // range, text that is no number has an invalid digit, and a number of twenty nines is too large
  // or too small to be read at all. So "-1" is out of range here, while parse_u64 rejects its
  // minus sign as a digit.
  EXPECT_EQ(args::parse_u32("4294967295").value(), 4294967295u);
  EXPECT_EQ(args::parse_u32("4294967296").error(), "4294967296 is not in 0..=4294967295");
  EXPECT_EQ(args::parse_u32("-1").error(), "-1 is not in 0..=4294967295");
  EXPECT_EQ(args::parse_u32("x").error(), "invalid digit found in string");
  EXPECT_EQ(args::parse_u32("99999999999999999999").error(), "number too large to fit in target type");
  EXPECT_EQ(args::parse_u32("-99999999999999999999").error(), "number too small to fit in target type");
}

TEST(CliValues, Utf8Check) {
  EXPECT_TRUE(utf8::is_valid("h\xC3\xA9llo \xE2\x9C\x94"));
  // The byte FF occurs nowhere in UTF-8, and C3 on the next line is a lead byte whose continuation
  // is missing.
  EXPECT_FALSE(utf8::is_valid("\xFF"));
  EXPECT_FALSE(utf8::is_valid("\xC3"));
  EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));      // surrogate
}

TEST(CliRecords, DefaultsAndAbsentValues) {
  // With nothing typed, the record carries the defaults themselves, so the code using it needs no
  // fallback of its own for depth or remote.
  auto d = get_cmd<Command::Deepen>({"deepen"});
  EXPECT_EQ(d.depth, 10u);
  EXPECT_EQ(d.remote, "origin");
  auto d2 = get_cmd<Command::Deepen>({"deepen", "3", "--remote", "up"});
  EXPECT_EQ(d2.depth, 3u);
  EXPECT_EQ(d2.remote, "up");

  // Options without a default stay absent and lists stay empty. The size is kept as the text "1M";
  // parsing the line does not turn it into a number.
  auto c = get_cmd<Command::Clone>({"clone", "u", "--max-blob", "1M"});
  EXPECT_EQ(c.url, "u");
  EXPECT_FALSE(c.dest);
  EXPECT_EQ(c.max_blob, "1M");
  EXPECT_TRUE(c.sparse.empty());
  EXPECT_FALSE(c.depth);

  // A group's record holds a second variant for its own subcommand, so each level takes one more
  // std::get, which throws if another alternative is held.
  auto t = std::get<TagCommand::Create>(get_cmd<Command::Tag>({"tag", "create", "release"}).command.v);
  EXPECT_EQ(t.name, "release");
  EXPECT_EQ(t.message, "");

  // Two kinds of "not given" meet in one record: key is absent, while reason is an empty string.
  auto r = std::get<IdentityCommand::Revoke>(get_cmd<Command::Identity>({"identity", "revoke"}).command.v);
  EXPECT_FALSE(r.key);
  EXPECT_EQ(r.reason, "");

  auto p = get_cmd<Command::Prompt>({"prompt"});
  EXPECT_EQ(p.format, "%b %c%d%x%A%D");
  EXPECT_FALSE(p.color);

  // --token may be repeated and each use adds to the list in order; root and bind fall back to
  // their defaults.
  auto s = get_cmd<Command::Serve>({"serve", "--token", "a", "--token", "b"});
  EXPECT_EQ(s.root, Path("."));
  EXPECT_EQ(s.bind, "127.0.0.1:8890");
  EXPECT_EQ(s.tokens, (TextList{"a", "b"}));

  auto g = std::get<GitCommand::Export>(get_cmd<Command::Git>({"git", "export", "D"}).command.v);
  EXPECT_FALSE(g.branch);
  auto gf = std::get<GitCommand::Fetch>(get_cmd<Command::Git>({"git", "fetch", "U"}).command.v);
  EXPECT_EQ(gf.branch, "main");

  // Three levels deep. th has to be a named variable, because root and thr are references into it
  // and would dangle if it were a temporary.
  auto th = get_cmd<Command::Policy>({"policy", "root", "threshold", "2"});
  auto& root = std::get<PolicyCommand::Root>(th.command.v);
  auto& thr = std::get<PolicyRootCommand::Threshold>(root.command.v);
  EXPECT_EQ(thr.n, 2u);
  EXPECT_FALSE(thr.out);

  auto bl = get_cmd<Command::Bookmark>({"bookmark", "list"});
  EXPECT_FALSE(std::get<BookmarkCommand::List>(bl.command.v).json);
  EXPECT_TRUE(std::holds_alternative<Command::Undo>(parse({"undo"}).cli->command.v));
  EXPECT_TRUE(std::holds_alternative<Command::Checkpoint>(parse({"checkpoint"}).cli->command.v));
}

TEST(CliRecords, ListsKeepOrderAndDelimitersSplit) {
  // The values of all uses are joined in the order typed, and duplicates are kept: "2,1" and then
  // "2" give 2, 1, 2.
  auto d = get_cmd<Command::Discard>({"discard", "--hunks", "2,1", "--hunks", "2"});
  EXPECT_EQ(d.hunks, (IndexList{2, 1, 2}));
  EXPECT_TRUE(d.paths.empty());

  // Commas split --hunks but not --depends-on, so "a,b" stays one entry there. Options may also
  // follow the paths, and "+2" is read as 2.
  auto c = get_cmd<Command::Commit>({"commit", "-m", "s", "--depends-on", "a,b", "--depends-on", "c", "p1", "p2",
                                     "--hunks", "+2,3"});
  EXPECT_EQ(c.message, "s");
  EXPECT_EQ(c.depends_on, (TextList{"a,b", "c"}));
  EXPECT_EQ(c.paths, (TextList{"p1", "p2"}));
  EXPECT_EQ(c.hunks, (IndexList{2, 3}));

  // One --onto takes several values in a row, and repeating the option gives the same list. CHANGE
  // therefore has to come before it, or it would be taken as one more value.
  auto rb = get_cmd<Command::Rebase>({"rebase", "X", "--onto", "A", "B"});
  EXPECT_EQ(rb.change, "X");
  EXPECT_EQ(rb.onto, (TextList{"A", "B"}));
  auto rb2 = get_cmd<Command::Rebase>({"rebase", "X", "--onto", "A", "--onto", "B"});
  EXPECT_EQ(rb2.onto, (TextList{"A", "B"}));

  // Once the command to run has begun, the remaining words belong to it, so --help reaches make
  // instead of printing help for vek.
  auto run = get_cmd<Command::Bisect>({"bisect", "run", "make", "test", "-k", "--help"});
  EXPECT_EQ(std::get<BisectCommand::Run>(run.command.v).command, (TextList{"make", "test", "-k", "--help"}));
  // "--" lets the command's first word begin with a hyphen and is itself left out of the list.
  auto run2 = get_cmd<Command::Bisect>({"bisect", "run", "--", "-x"});
  EXPECT_EQ(std::get<BisectCommand::Run>(run2.command.v).command, (TextList{"-x"}));

  // The first positional is the name and the rest go to changes; --upto behind them is still read
  // as a flag.
  auto bc = get_cmd<Command::Bookmark>({"bookmark", "create", "n", "A", "B", "--upto"});
  auto& cr = std::get<BookmarkCommand::Create>(bc.command.v);
  EXPECT_EQ(cr.changes, (TextList{"A", "B"}));
  EXPECT_TRUE(cr.upto);
  EXPECT_FALSE(cr.only);
}

TEST(CliRecords, ValueForms) {
  // A value that begins with a hyphen is accepted when attached, by "=" or directly after the
  // short name. As a separate word, "-m -x", it is refused as a missing value.
  EXPECT_EQ(get_cmd<Command::Commit>({"commit", "--message=-x"}).message, "-x");
  EXPECT_EQ(get_cmd<Command::Commit>({"commit", "-m-x"}).message, "-x");
  // The "=" after a short name is a separator and not part of the value, so "-m=" gives an empty
  // message that is present, not an absent one.
  EXPECT_EQ(get_cmd<Command::Commit>({"commit", "-m="}).message, "");
  // A lone "-" counts as a value, not as an option, and reaches the record unchanged.
  EXPECT_EQ(get_cmd<Command::Commit>({"commit", "-F", "-"}).file, Path("-"));
  EXPECT_FALSE(get_cmd<Command::Commit>({"commit", "-F", "-"}).message);
  // Short names can be bundled: -i is a flag, and -m, being last, takes the next word as its
  // value.
  auto c = get_cmd<Command::Commit>({"commit", "-im", "msg"});
  EXPECT_TRUE(c.interactive);
  EXPECT_EQ(c.message, "msg");
  EXPECT_EQ(get_cmd<Command::Log>({"log", "-n=5"}).limit, 5u);
  EXPECT_EQ(get_cmd<Command::Log>({"log", "-n0"}).limit, 0u);
  auto l = get_cmd<Command::Log>({"log", "-vn", "7", "-L", "3,9:src/a.c"});
  EXPECT_TRUE(l.verbose);
  EXPECT_EQ(l.limit, 7u);
  EXPECT_EQ(l.lines, "3,9:src/a.c");
  EXPECT_EQ(get_cmd<Command::Log>({"log", "-L3,9:f"}).lines, "3,9:f");
  EXPECT_EQ(get_cmd<Command::Push>({"push", "-b", "x"}).bookmark, "x");
  EXPECT_EQ(get_cmd<Command::Push>({"push", "--delete", "x"}).delete_, "x");
  // index() is the position of the alternative within the variant, so this line also depends on
  // the order in which the identity subcommands are declared.
  EXPECT_EQ(get_cmd<Command::Identity>({"identity", "create", "--expires", "+30"}).command.v.index(), 0u);
  auto ic = std::get<IdentityCommand::Create>(
      get_cmd<Command::Identity>({"identity", "create", "--expires", "18446744073709551615"}).command.v);
  EXPECT_EQ(ic.expires, 18446744073709551615ull);
  EXPECT_EQ(get_cmd<Command::Completions>({"completions", "zsh"}).shell, CompletionShell::Zsh);
  EXPECT_EQ(get_cmd<Command::Cat>({"cat", "a", "-r", "X"}).change, "X");
  // After "--" even a word with a leading hyphen is a path.
  EXPECT_EQ(get_cmd<Command::Commit>({"commit", "-m", "m", "--", "-weird"}).paths, (TextList{"-weird"}));
}

TEST(CliRecords, PlainAtAnyLevel) {
  // The first element spells out its type because the list takes its element type from it; the
  // bare braces after it could not supply one.
  for (std::vector<std::string> argv : {std::vector<std::string>{"--plain", "status"}, {"status", "--plain"},
                                        {"--plain", "bookmark", "--plain", "list"}, {"bookmark", "list", "--plain"}}) {
    auto p = parse(argv);
    ASSERT_TRUE(p.cli) << argv[0];
    // The flag sets the same field at whichever level it is typed. The third line gives it at two
    // levels without the "cannot be used multiple times" error that a repeat at one level gets.
    EXPECT_TRUE(p.cli->plain);
  }
  EXPECT_FALSE(parse({"status"}).cli->plain);
}

TEST(CliErrors, UsageErrorMessages) {
  struct Case {
    std::vector<std::string> argv;
    std::string first_line;
  };
  // In a conflict the argument typed later is named first, so swapping --carry and --discard swaps
  // the message. An empty word after --dir counts as no value, whereas "--last=" hands the empty
  // text to the integer parser, whose reason then ends the line. A group followed by --plain gets
  // an error about the missing subcommand; bare, it prints its help instead.
  const Case cases[] = {
      {{"stat"}, "unrecognized subcommand 'stat'"},
      {{"status", "--json", "--json"}, "the argument '--json' cannot be used multiple times"},
      {{"squash", "x", "--into", "a", "--into", "b"}, "the argument '--into <INTO>' cannot be used multiple times"},
      {{"status", "-V"}, "unexpected argument '-V' found"},
      {{"log", "--lines", "x"}, "unexpected argument '--lines' found"},
      {{"undo", "x"}, "unexpected argument 'x' found"},
      {{"commit", "-m"}, "a value is required for '--message <MESSAGE>' but none was supplied"},
      {{"commit", "-m", "-x"}, "a value is required for '--message <MESSAGE>' but none was supplied"},
      {{"rebase", "X", "--onto"}, "a value is required for '--onto <ONTO>...' but none was supplied"},
      {{"man", "--dir", ""}, "a value is required for '--dir <DIR>' but none was supplied"},
      {{"prompt", "--color", "Bash"}, "invalid value 'Bash' for '--color <COLOR>'"},
      {{"completions", "tcsh"}, "invalid value 'tcsh' for '<SHELL>'"},
      {{"clone", "u", "--depth", "4294967296"},
       "invalid value '4294967296' for '--depth <DEPTH>': 4294967296 is not in 0..=4294967295"},
      {{"log", "-n", "5x"}, "invalid value '5x' for '--limit <LIMIT>': invalid digit found in string"},
      {{"commit", "-m", "m", "--hunks", "1,x"}, "invalid value 'x' for '--hunks <HUNKS>': invalid digit found in string"},
      {{"identity", "create", "--expires", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--expires <EXPIRES>': number too large to fit in target type"},
      {{"git", "verify", "D", "--last="},
       "invalid value '' for '--last <N>': cannot parse integer from empty string"},
      {{"checkout", "--carry", "--discard"}, "the argument '--discard' cannot be used with '--carry'"},
      {{"checkout", "--discard", "--carry"}, "the argument '--carry' cannot be used with '--discard'"},
      {{"commit", "-F", "f", "-m", "m"}, "the argument '--message <MESSAGE>' cannot be used with '--file <FILE>'"},
      {{"push", "--force", "--delete", "x"}, "the argument '--delete <NAME>' cannot be used with '--force'"},
      {{"seal", "a", "--proposal", "u"}, "the argument '--proposal <PROPOSAL>' cannot be used with '[CHANGES]...'"},
      {{"describe", "-m", "M", "--json"}, "the argument '--json' cannot be used with '--message <MESSAGE>'"},
      {{"log", "--path", "p", "-L", "1,2:p"}, "the argument '-L <START,END:PATH>' cannot be used with '--path <PATH>'"},
      {{"commit"}, "the following required arguments were not provided:"},
      {{"bisect", "--plain"}, "'vek bisect' requires a subcommand but one was not provided"},
      {{"policy", "root", "--plain"}, "'vek policy root' requires a subcommand but one was not provided"},
      {{"--plain"}, "'vek' requires a subcommand but one was not provided"},
      {{"status", "--json=1"}, "unexpected value '1' for '--json' found; no more were expected"},
      {{"commit", "-m", "\xff"}, "invalid UTF-8 was detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(usage_error(c.argv), c.first_line) << c.argv[0];
}

TEST(CliErrors, MissingArgumentsAreListedInDefinitionOrder) {
  auto p = parse({"squash"});
  ASSERT_TRUE(p.exit);
  // The list puts <CHANGE> before --into, while the usage line puts options before positionals, so
  // the two orders differ on purpose in the expected text.
  EXPECT_EQ(p.exit->text,
            "error: the following required arguments were not provided:\n"
            "  <CHANGE>\n"
            "  --into <INTO>\n"
            "\n"
            "Usage: vek squash [OPTIONS] --into <INTO> <CHANGE>\n"
            "\n"
            "For more information, try '--help'.\n");
  // --tls-cert is optional by itself but becomes required once --tls-key is given.
  auto s = parse({"serve", "--tls-key", "k"});
  ASSERT_TRUE(s.exit);
  EXPECT_NE(s.exit->text.find("  --tls-cert <TLS_CERT>\n"), std::string::npos);
  // --onto takes both A and X, which leaves nothing for CHANGE. The blank line straight after
  // <CHANGE> in the searched text proves that it is the only argument listed.
  auto r = parse({"rebase", "--onto", "A", "X"});
  ASSERT_TRUE(r.exit);
  EXPECT_NE(r.exit->text.find("not provided:\n  <CHANGE>\n\n"), std::string::npos);
}

TEST(CliErrors, TipsNameTheClosestOrTheEscape) {
  auto p = parse({"stat"});
  EXPECT_NE(p.exit->text.find("\n  tip: a similar subcommand exists: 'status'\n"), std::string::npos);
  auto o = parse({"status", "--jsn"});
  EXPECT_NE(o.exit->text.find("tip: a similar argument exists: '--json'"), std::string::npos);
  // No option resembles -y here, so the tip shows how to pass it as a value instead.
  auto v = parse({"split", "X", "-y"});
  EXPECT_NE(v.exit->text.find("tip: to pass '-y' as a value, use '-- -y'"), std::string::npos);
  // A missing value for an option with a fixed set of choices also lists the choices.
  auto pv = parse({"prompt", "--color"});
  EXPECT_NE(pv.exit->text.find("\n  [possible values: raw, bash, zsh]\n"), std::string::npos);
  // All four letters of "stat" occur in order in "status", so the Jaro similarity is (4/4 + 4/6 +
  // 1) / 3, about 0.89. "stat" and "clone" share no letter, which gives 0.
  EXPECT_GT(args::jaro("stat", "status"), 0.7);
  EXPECT_LT(args::jaro("stat", "clone"), 0.7);
}

TEST(CliHelp, HelpWinsOnceReachedAndGroupsPrintHelpWhenBare) {
  // The checkout line holds two flags that exclude each other, yet -h after them still prints help
  // with code 0 instead of the conflict.
  for (std::vector<std::string> argv : {std::vector<std::string>{"squash", "--help"}, {"squash", "-h"},
                                        {"checkout", "--carry", "--discard", "-h"}, {"help", "squash"}}) {
    auto p = parse(argv);
    ASSERT_TRUE(p.exit);
    EXPECT_EQ(p.exit->code, 0);
    EXPECT_FALSE(p.exit->to_stderr);
    // The other three lines all ask for the page of squash, including "help squash", whose first
    // word is not the command's name.
    EXPECT_TRUE(p.exit->text.starts_with(argv[0] == "checkout" ? "Move the working copy" : "Fold CHANGE"));
  }
  // A group without a subcommand prints its full help, but as a usage failure: on stderr with code
  // 2, unlike help that was asked for.
  auto bare = parse({"bisect"});
  ASSERT_TRUE(bare.exit);
  EXPECT_EQ(bare.exit->code, 2);
  EXPECT_TRUE(bare.exit->to_stderr);
  EXPECT_TRUE(bare.exit->text.starts_with("Find the change that introduced a regression\n\nUsage: vek bisect"));
  // Inside a group, "help" takes names relative to that group, and the page must equal the one
  // --help prints.
  auto nested = parse({"bookmark", "help", "create"});
  auto direct = parse({"bookmark", "create", "--help"});
  ASSERT_TRUE(nested.exit && direct.exit);
  EXPECT_EQ(nested.exit->text, direct.exit->text);
  auto v = parse({"-V"});
  EXPECT_EQ(v.exit->text, "vek 0.1.0 (v0.1.0)\n");
  EXPECT_EQ(v.exit->code, 0);
}

TEST(CliHelp, LayoutOfOneCommand) {
  auto p = parse({"cat", "--help"});
  ASSERT_TRUE(p.exit);
  // The page is compared as a whole, spacing included. The longest left part, "-r, --change
  // <CHANGE>", sets the column where descriptions start, for arguments and options alike, and an
  // option without a short name is indented so that the long names line up.
  EXPECT_EQ(p.exit->text,
            "Print a file as it is in a state (default: the working copy's base)\n"
            "\n"
            "Usage: vek cat [OPTIONS] <PATH>\n"
            "\n"
            "Arguments:\n"
            "  <PATH>                 File to print, relative to the repository root\n"
            "\n"
            "Options:\n"
            "  -r, --change <CHANGE>  A change, bookmark, or tag\n"
            "      --plain            Plain output: no colour, no spinner (also implied by NO_COLOR or a non-terminal)\n"
            "  -h, --help             Print help\n");
}

TEST(CliConversion, MismatchedTreeIsAConversionError) {
  // A tree whose command the records do not know, and one whose matches lack a field.
  args::Matches m;
  // The matches are built by hand, because the parser only yields commands of its own tree.
  // "plain" has to be present, as its absence would be reported first.
  m.values["plain"] = {"false"};
  m.sub_name = "frobnicate";
  m.sub = std::make_unique<args::Matches>();
  auto r = cli_from_matches(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the subcommand 'frobnicate' wasn't recognized");

  args::Matches n;
  n.values["plain"] = {"false"};
  n.sub_name = "status";
  // The sub-matches exist but are empty, so the command is recognised and the conversion fails at
  // its field json.
  n.sub = std::make_unique<args::Matches>();
  EXPECT_EQ(cli_from_matches(n).error().message, "the following required argument was not provided: json");

  // Shows the order of the checks: plain is looked for before the subcommand, so the second
  // message appears only after plain has been filled in.
  args::Matches none;
  EXPECT_EQ(cli_from_matches(none).error().message, "the following required argument was not provided: plain");
  none.values["plain"] = {"true"};
  EXPECT_EQ(cli_from_matches(none).error().message, "a subcommand is required but one was not provided");
}

TEST(CliOutputMode, DecidedFromFlagEnvironmentAndTerminal) {
  using ui::ModeInputs;
  // The first three inputs are the --plain flag, NO_COLOR and whether the output is a terminal.
  // The three strings are locale values tried in order: null, empty or non-UTF-8 ones are passed
  // over, and the first one left decides about glyphs.
  struct Case {
    ModeInputs in;
    bool plain, glyphs;
  };
  // The two results are separate: with "POSIX" first, the output is not plain but has no glyphs
  // either, although a UTF-8 locale follows. Where plain is set, glyphs are off in spite of the
  // UTF-8 locale.
  const Case cases[] = {
      {{false, false, true, nullptr, nullptr, "en_US.UTF-8"}, false, true},
      {{false, true, true, nullptr, nullptr, "en_US.UTF-8"}, true, false},   // NO_COLOR
      {{true, false, true, nullptr, nullptr, "en_US.UTF-8"}, true, false},   // --plain
      {{false, false, false, nullptr, nullptr, "en_US.UTF-8"}, true, false}, // not a terminal
      {{false, false, true, "", nullptr, "de_DE.utf8"}, false, true},        // empty values skipped
      {{false, false, true, "POSIX", nullptr, "en_US.UTF-8"}, false, false}, // first set wins
      {{false, false, true, "\xff", nullptr, "C.UTF-8"}, false, true},       // not UTF-8: skipped
      {{false, false, true, nullptr, nullptr, nullptr}, false, false},
  };
  for (const auto& c : cases) {
    auto m = ui::decide_mode(c.in);
    EXPECT_EQ(m.plain, c.plain);
    EXPECT_EQ(m.glyphs, c.glyphs);
  }
}

}  // namespace
}  // namespace vek::cli
