#pragma once
// The command tree as data: commands with their arguments, help texts and parsing rules.
// The matcher, the help renderer, the man pages and the completion scripts all read this.
#include <optional>
#include <string>
#include <vector>

namespace vek::cli::args {

enum class ValueType { Flag, Text, Path, U32, U64, Usize, Choice };

// How occurrences fill an argument's values.
enum class Takes {
  Flag,    // no value: true when given
  One,     // one value, given at most once
  Append,  // one value per occurrence (split at the delimiter when one is set)
  Many,    // one or more values: every following non-option word
};

struct ArgDef {
  std::string id;
  std::string long_name;  // empty: none
  char short_name = 0;    // 0: none
  std::string value_name;
  std::string help;
  ValueType type = ValueType::Text;
  Takes takes = Takes::One;
  bool required = false;
  bool trailing = false;  // once its first value is taken, every later word is a value
  bool global = false;
  char delimiter = 0;
  std::optional<std::string> default_value;
  std::vector<std::string> choices;
  std::vector<std::string> conflicts_with;
  std::vector<std::string> requires_args;
  std::string required_unless;  // id of the argument whose presence lifts `required`

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return takes != Takes::Flag; }
  bool is_list() const { return takes == Takes::Append || takes == Takes::Many; }

  // Fluent setters for the tree definitions.
  ArgDef& req() { required = true; return *this; }
  ArgDef& list() { takes = positional() ? Takes::Many : Takes::Append; return *this; }
  ArgDef& many() { takes = Takes::Many; return *this; }
  ArgDef& short_(char c) { short_name = c; return *this; }
  ArgDef& long_(std::string l) { long_name = std::move(l); return *this; }
  ArgDef& no_long() { long_name.clear(); return *this; }
  ArgDef& value_name_(std::string v) { value_name = std::move(v); return *this; }
  ArgDef& def(std::string d) { default_value = std::move(d); return *this; }
  ArgDef& delim(char c) { delimiter = c; return *this; }
  ArgDef& trailing_() { trailing = true; return *this; }
  ArgDef& conflicts(std::string other) { conflicts_with.push_back(std::move(other)); return *this; }
  ArgDef& requires_(std::string other) { requires_args.push_back(std::move(other)); return *this; }
  ArgDef& required_unless_(std::string other) { required = true; required_unless = std::move(other); return *this; }

  bool operator==(const ArgDef&) const = default;
};

// A flag --id (underscores become hyphens).
ArgDef flag(std::string id, std::string help);
// An option --id taking one value of the type.
ArgDef option(std::string id, ValueType type, std::string help);
// A positional taking one value of the type; positionals match in definition order.
ArgDef positional(std::string id, ValueType type, std::string help);
// An option or positional taking one of a fixed list of words.
ArgDef choice(ArgDef a, std::vector<std::string> words);

struct CommandDef {
  std::string name;
  std::string about;
  std::string version;  // root only
  std::string group;    // argument group id: the record variant's name; empty when none
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_on_empty = false;

  CommandDef() = default;
  CommandDef(std::string n, std::string a, std::string g = {})
      : name(std::move(n)), about(std::move(a)), group(std::move(g)) {}
  CommandDef& arg(ArgDef a) { args.push_back(std::move(a)); return *this; }
  CommandDef& sub(CommandDef c) { subcommands.push_back(std::move(c)); return *this; }
  // A group command: a subcommand is required and a bare run prints help as an error.
  CommandDef& group_settings() { subcommand_required = true; help_on_empty = true; return *this; }

  bool is_group() const { return !subcommands.empty(); }
  const CommandDef* find_sub(std::string_view n) const;
  const ArgDef* find_arg(std::string_view id) const;

  bool operator==(const CommandDef&) const = default;
};

}  // namespace vek::cli::args
