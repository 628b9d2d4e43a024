// Every command of the tree converts to a record of its own. The dispatch visits the record
// variant, so it does not compile while any record lacks a handler: together, every command
// reaches a handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/args/parser.hpp"
#include "cli/records.hpp"
#include "cli/tree/tree.hpp"

namespace vek::cli {
namespace {

using Words = std::vector<std::string>;
using Levels = std::vector<const args::CommandDef*>;

// A value the argument accepts.
std::string sample(const args::ArgDef& a) {
  if (!a.choices.empty()) return a.choices.front();
  switch (a.type) {
    case args::ValueType::U32:
    case args::ValueType::U64:
    case args::ValueType::Usize: return "1";
    default: return "x";
  }
}

// The words that run the last of `levels` with every required argument given: at each level the
// positionals up to the last required one, then the required options.
Words command_line(const Levels& levels) {
  Words w;
  for (const args::CommandDef* c : levels) {
    w.push_back(c->name);
    std::size_t positionals = 0, seen = 0;
    for (const auto& a : c->args)
      if (a.positional() && ++seen && a.required) positionals = seen;
    seen = 0;
    for (const auto& a : c->args)
      if (a.positional() && seen++ < positionals) w.push_back(sample(a));
    for (const auto& a : c->args) {
      if (a.positional() || !a.required) continue;
      w.push_back(a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name);
      if (a.takes_value()) w.push_back(sample(a));
    }
  }
  return w;
}

// Every command without subcommands, as the levels from below the root down to it.
std::vector<Levels> leaf_commands(const args::CommandDef& root) {
  std::vector<Levels> out;
  std::function<void(const args::CommandDef&, Levels)> walk = [&](const args::CommandDef& c, Levels path) {
    for (const auto& s : c.subcommands) {
      Levels p = path;
      p.push_back(&s);
      if (s.is_group()) walk(s, p);
      else out.push_back(p);
    }
  };
  walk(root, {});
  return out;
}

// The record a command converts to, as the variant indices down to it: "36.2" is the third
// record of the 37th command's group.
template <class V>
std::string record_key(const V& v) {
  return std::visit(
      [&](const auto& x) {
        std::string key = std::to_string(v.index());
        if constexpr (requires { x.command.v; }) key += "." + record_key(x.command.v);
        return key;
      },
      v);
}

template <class T>
std::size_t records_in();

// How many records a variant holds, a group's alternatives counted by their own records.
template <class V>
std::size_t records_of_variant() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (records_in<std::variant_alternative_t<I, V>>() + ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class T>
std::size_t records_in() {
  if constexpr (requires(T t) { t.command.v; }) return records_of_variant<decltype(T::command.v)>();
  else return 1;
}

std::string joined(const Words& w) {
  std::string s = "vek";
  for (const auto& x : w) s += " " + x;
  return s;
}

// The command's record, or the parse or conversion error as text.
std::variant<Cli, std::string> convert(const args::CommandDef& tree, const Words& words) {
  auto parsed = args::parse(tree, words);
  if (auto* e = std::get_if<args::ParseExit>(&parsed)) return "parse exit " + std::to_string(e->code) + ": " + e->text;
  auto cli = cli_from_matches(std::get<args::Matches>(parsed));
  if (!cli) return cli.error().message;
  return std::move(*cli);
}

TEST(CliDispatch, EveryCommandOfTheTreeHasARecordOfItsOwn) {
  const args::CommandDef tree = build_cli();
  auto leaves = leaf_commands(tree);
  ASSERT_FALSE(leaves.empty());
  std::map<std::string, std::string> by_record;  // record key -> command line
  for (const auto& levels : leaves) {
    Words words = command_line(levels);
    auto r = convert(tree, words);
    if (auto* err = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << joined(words) << ": " << *err;
      continue;
    }
    auto [it, fresh] = by_record.emplace(record_key(std::get<Cli>(r).command.v), joined(words));
    EXPECT_TRUE(fresh) << joined(words) << " gives the record of " << it->second;
  }
  // No record is left that no command produces.
  EXPECT_EQ(by_record.size(), leaves.size());
  EXPECT_EQ(records_of_variant<decltype(Command::v)>(), leaves.size());
}

TEST(CliDispatch, ACommandTheRecordsDoNotKnowIsRefused) {
  // The check above rests on this: a command added to the tree alone fails to convert rather
  // than being taken for another.
  const Words cases[] = {{"frobnicate"}, {"bookmark", "frobnicate"}, {"policy", "root", "frobnicate"}};
  for (const auto& words : cases) {
    // Attach the stranger to the group the words name before it.
    args::CommandDef tree = build_cli();
    args::CommandDef* at = &tree;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      auto it = std::find_if(at->subcommands.begin(), at->subcommands.end(),
                             [&](const args::CommandDef& s) { return s.name == words[i]; });
      ASSERT_NE(it, at->subcommands.end()) << words[i];
      at = &*it;
    }
    at->sub(args::CommandDef("frobnicate", "Not a command of the records"));
    auto r = convert(tree, words);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << joined(words);
    EXPECT_EQ(std::get<std::string>(r), "the subcommand 'frobnicate' wasn't recognized") << joined(words);
  }
}

}  // namespace
}  // namespace vek::cli
