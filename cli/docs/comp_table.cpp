/*
 * Flattens the command tree into a list of nodes for completion scripts. The root's global
 * arguments are collected once, then a recursive walk emits each command before its subcommands.
 * Nodes refer to their children by key, not by position.
 */
#include "cli/docs/comp_table.hpp"

#include "cli/args/help.hpp"

namespace vek::cli::docs {
namespace {

void walk(const args::CommandDef& c, const std::string& key, const std::vector<const args::ArgDef*>& globals,
          bool is_root, std::vector<CompNode>& out) {
  CompNode node;
  node.key = key;
  for (const auto& sc : c.subcommands) {
    node.words.push_back({sc.name, sc.about});
    // The key must be built exactly as in the recursive call below: "vek" and "bookmark" give
    // "vek__bookmark", then "vek__bookmark__create".
    node.children.emplace_back(sc.name, key + "__" + sc.name);
  }
  // Help is offered as a word but gets no child node.
  if (c.is_group()) node.words.push_back({"help", args::kHelpAbout});
  // The root holds the global arguments itself; every other level inherits them.
  std::vector<const args::ArgDef*> all;
  for (const auto& a : c.args) all.push_back(&a);
  // Adding the globals at the root too would list them twice.
  if (!is_root)
    for (const auto* g : globals) all.push_back(g);
  for (const auto* a : all) {
    if (a->positional()) {
      for (const auto& v : a->choices) node.words.push_back({v, a->help});
      continue;
    }
    std::vector<std::string> forms;
    if (!a->long_name.empty()) forms.push_back("--" + a->long_name);
    if (a->short_name) forms.push_back(std::string("-") + a->short_name);
    for (const auto& f : forms) {
      node.words.push_back({f, a->help});
      // Both spellings are recorded, so a value is recognised after either one. Empty choices mean
      // any value.
      if (a->takes_value()) node.value_options.push_back({f, a->choices});
    }
  }
  node.words.push_back({"--help", "Print help"});
  node.words.push_back({"-h", "Print help"});
  if (is_root) {
    node.words.push_back({"--version", "Print version"});
    node.words.push_back({"-V", "Print version"});
  }
  out.push_back(std::move(node));
  for (const auto& sc : c.subcommands) walk(sc, key + "__" + sc.name, globals, false, out);
}

}  // namespace

std::vector<CompNode> completion_table(const args::CommandDef& root, std::string_view name) {
  std::vector<const args::ArgDef*> globals;
  for (const auto& a : root.args)
    if (a.global) globals.push_back(&a);
  std::vector<CompNode> out;
  walk(root, std::string(name), globals, true, out);
  return out;
}

}  // namespace vek::cli::docs
