/*
 * Builds argument definitions from an id and looks up commands and arguments by name. One id
 * yields both spellings: max_blob becomes the long name max-blob and the value name MAX_BLOB.
 * Positionals get no long name.
 */
#include "cli/args/model.hpp"

namespace vek::cli::args {
namespace {

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string dashed(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

}  // namespace

ArgDef flag(std::string id, std::string help) {
  ArgDef a;
  // Both names must be derived before id is moved into the definition, which leaves the parameter
  // unspecified.
  a.long_name = dashed(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  a.help = std::move(help);
  a.type = ValueType::Flag;
  a.takes = Takes::Flag;
  return a;
}

ArgDef option(std::string id, ValueType type, std::string help) {
  ArgDef a;
  a.long_name = dashed(id);
  a.value_name = upper(id);
  a.id = std::move(id);
  a.help = std::move(help);
  a.type = type;
  return a;
}

ArgDef positional(std::string id, ValueType type, std::string help) {
  ArgDef a;
  a.value_name = upper(id);
  a.id = std::move(id);
  a.help = std::move(help);
  a.type = type;
  return a;
}

ArgDef choice(ArgDef a, std::vector<std::string> words) {
  a.type = ValueType::Choice;
  a.choices = std::move(words);
  return a;
}

// Returns the first match or null; the pointer goes into the vector, so adding subcommands can
// invalidate it.
const CommandDef* CommandDef::find_sub(std::string_view n) const {
  for (const auto& c : subcommands)
    if (c.name == n) return &c;
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace vek::cli::args
