#pragma once
// The command tree flattened for completion scripts: one node per command path, with the
// words it offers, the words that lead to a child, and the options that take a value.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args/model.hpp"

namespace vek::cli::docs {

struct CompWord {
  std::string word;
  std::string description;
};

struct ValueOption {
  std::string word;                 // "--color", "-m"
  std::vector<std::string> values;  // possible values; empty: any value
};

struct CompNode {
  std::string key;  // "vek__bookmark__create"
  std::vector<CompWord> words;  // subcommands (and help), options, possible values of positionals
  std::vector<std::pair<std::string, std::string>> children;  // subcommand word -> child key
  std::vector<ValueOption> value_options;
};

std::vector<CompNode> completion_table(const args::CommandDef& root, std::string_view name);

}  // namespace vek::cli::docs
