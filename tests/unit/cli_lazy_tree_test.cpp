// The tree built for one command line (only the commands it names in full) parses that line
// exactly as the whole tree does: the same matches, the same help, the same errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"
#include "cli/tree/tree.hpp"

namespace vek::cli {
namespace {

using Words = std::vector<std::string>;

// Everything a parse gives, as one comparable text.
std::string describe_matches(const args::Matches& m, int depth) {
  // Each value gets its own brackets, so one value "a b" prints as " [a b]" while two values print
  // as " [a] [b]", and a difference in splitting shows up in the comparison.
  std::string out;
  for (const auto& [id, values] : m.values) {
    out += std::string(depth * 2, ' ') + id + ":";
    for (const auto& v : values) out += " [" + v + "]";
    out += "\n";
  }
  // A subcommand's name is written at this level and its matches one level deeper, so "bookmark
  // create x" gives "> bookmark", then "  > create", then the values indented by four spaces.
  if (m.sub) out += std::string(depth * 2, ' ') + "> " + m.sub_name + "\n" + describe_matches(*m.sub, depth + 1);
  return out;
}

// Folds code, stream and text of an exit into the string, so two exits compare equal only when all
// three agree. The leading word keeps an exit apart from a set of matches.
std::string describe(const args::ParseOutcome& r) {
  if (const auto* e = std::get_if<args::ParseExit>(&r))
    return "exit " + std::to_string(e->code) + (e->to_stderr ? " stderr\n" : " stdout\n") + e->text;
  return "matches\n" + describe_matches(std::get<args::Matches>(r), 0);
}

// Built on first use and shared by all the tests here. It is handed out as const, so a test that
// wants a changed tree has to copy it first.
const args::CommandDef& full_tree() {
  static const args::CommandDef tree = build_cli();
  return tree;
}

// The whole tree serves as the reference: the same words go through a tree built for just them and
// through the full one, and the two descriptions must be equal. The joined words only label a
// failure.
void expect_same_parse(const Words& words) {
  std::string joined;
  for (const auto& w : words) joined += " " + w;
  args::CommandDef lazy = build_cli_for(words);
  EXPECT_EQ(describe(args::parse(lazy, words)), describe(args::parse(full_tree(), words))) << "vek" << joined;
}

// Every command's path from the root: {"bookmark", "create"}, ...
std::vector<Words> command_paths() {
  std::vector<Words> out;
  // Walks parents before children. The path is passed by value, so what one branch appends is not
  // seen by its siblings; std::function lets the lambda call itself by name.
  std::function<void(const args::CommandDef&, Words)> walk = [&](const args::CommandDef& c, Words path) {
    for (const auto& s : c.subcommands) {
      Words p = path;
      p.push_back(s.name);
      out.push_back(p);
      walk(s, p);
    }
  };
  walk(full_tree(), {});
  return out;
}

// Takes the base by value, so the caller's path stays unchanged and can be extended afresh for the
// next line.
Words with(Words base, std::initializer_list<const char*> more) {
  for (const char* m : more) base.emplace_back(m);
  return base;
}

TEST(CliLazyTree, EveryCommandParsesAsInTheWholeTree) {
  auto paths = command_paths();
  // Stops the test if the walk finds too few commands, since the loop below would pass on an empty
  // list. The root has no path and is not counted.
  ASSERT_EQ(paths.size(), 110u);
  for (const auto& p : paths) {
    expect_same_parse(p);
    expect_same_parse(with(p, {"--help"}));
    expect_same_parse(with(p, {"-h"}));
    // Here the command's name follows "help", so the lazy builder has to find {"bookmark",
    // "create"} in "help bookmark create" too, or the help page would come out empty.
    Words help{"help"};
    help.insert(help.end(), p.begin(), p.end());
    expect_same_parse(help);
    expect_same_parse(with(p, {"--bogus"}));
    expect_same_parse(with(p, {"-Z"}));
    expect_same_parse(with(p, {"--plain", "--json"}));
    expect_same_parse(with(p, {"a", "b", "c", "d"}));
    expect_same_parse(with(p, {"--", "-x"}));
    expect_same_parse(with(p, {"help"}));
    // A misspelt word after a command is an unknown subcommand for a group and an ordinary
    // argument elsewhere; both trees must treat it alike, tips included.
    expect_same_parse(with(p, {"stauts"}));
  }
}

TEST(CliLazyTree, RootLevelLinesParseAsInTheWholeTree) {
  // Covers lines that name no command, and lines where a command's name is only a value, as
  // "status" and "diff" in "cat status -r diff". Building more commands than needed there is
  // harmless as long as the parse is the same.
  const Words cases[] = {
      {},
      {"--help"},
      {"-h"},
      {"-V"},
      {"--version"},
      {"--plain"},
      {"--plain", "-V"},
      {"stauts"},
      {"--bogus"},
      {"help"},
      {"help", "help"},
      {"help", "stauts"},
      {"help", "bookmark", "create"},
      {"help", "bookmark", "nope"},
      {"help", "bookmark", "help"},
      {"help", "-h"},
      {"--", "status"},
      {"--plain", "status", "--json"},
      {"status", "--plain"},
      {"log", "-n", "3", "-v"},
      {"log", "-n", "x"},
      {"log", "-L", "1,2:a.txt", "--path", "a"},
      {"diff", "log"},
      {"cat", "status", "-r", "diff"},
      {"commit", "-m"},
      {"commit", "-m", "msg", "--hunks", "1,2", "a", "b"},
      {"commit", "-F", "f", "-m", "x"},
      {"bookmark", "create", "x", "a", "b", "--upto", "--only"},
      {"bookmark"},
      {"bookmark", "crate"},
      {"identity", "delegate", "add", "file"},
      {"policy", "root", "threshold", "2", "--out", "p"},
      {"bisect", "run", "make", "--plain", "-j4"},
      {"serve", "--tls-cert", "c"},
      {"rebase", "c", "--onto", "a", "b", "--plain"},
      {"completions", "fishy"},
      {"prompt", "--color=bash"},
      {"undo", "extra"},
  };
  for (const auto& words : cases) expect_same_parse(words);
}

TEST(CliLazyTree, NamedCommandsAreWholeAndTheRestKeepNameAndSummary) {
  const auto& full = full_tree();
  ASSERT_EQ(top_commands().size(), full.subcommands.size());
  for (const auto& top : full.subcommands) {
    // The leading option checks that the builder finds the command even when it is not the first
    // word.
    args::CommandDef lazy = build_cli_for({"--plain", top.name});
    ASSERT_EQ(lazy.subcommands.size(), full.subcommands.size());
    // Compared index by index, so the commands must also keep their order.
    for (size_t i = 0; i < lazy.subcommands.size(); ++i) {
      const auto& got = lazy.subcommands[i];
      const auto& want = full.subcommands[i];
      if (want.name == top.name) {
        EXPECT_TRUE(got == want) << top.name;
      } else {
        // Commands not named on the line are stubs: name and summary stay, arguments and
        // subcommands are left out.
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.about, want.about);
        EXPECT_TRUE(got.args.empty() && got.subcommands.empty()) << got.name;
      }
    }
    // Apart from its commands, the root is the whole tree's root.
    lazy.subcommands.clear();
    // A copy, because the full tree is shared; its commands are dropped just as the lazy tree's
    // were, leaving the roots' own fields to compare.
    args::CommandDef root = full;
    root.subcommands.clear();
    EXPECT_TRUE(lazy == root);
  }
  // Naming every command builds the whole tree.
  Words all;
  for (const auto& top : full.subcommands) all.push_back(top.name);
  EXPECT_TRUE(build_cli_for(all) == full);
}

}  // namespace
}  // namespace vek::cli
