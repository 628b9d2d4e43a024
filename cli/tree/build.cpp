/*
 * Assembles the command tree for the parser from the tables of the command groups. The tables are
 * gathered once into a fixed array, and build_root() turns each entry into a node under the vek
 * root. A predicate picks the nodes that get their arguments: all of them for the full tree, or
 * just those the command line mentions.
 */
#include "cli/tree/tree.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/error/unreachable.hpp"

namespace vek::cli {

using namespace args;

namespace {

// Must equal the number of rows in all group tables together; gather() tests for a surplus before
// each write and for a shortfall at the end.
constexpr std::size_t kTopCount = 53;

std::array<TopCommand, kTopCount> gather() {
  std::array<TopCommand, kTopCount> all{};
  std::size_t n = 0;
  for (auto list : {setup_commands(), recording_commands(), inspection_commands(), maintenance_commands(),
                    workspace_commands(), sync_commands(), identity_commands(), seal_commands(), git_commands(),
                    policy_commands(), config_commands()})
    for (const TopCommand& t : list) {
      if (n == kTopCount) VEK_UNREACHABLE("kTopCount is out of date");
      all[n++] = t;
    }
  if (n != kTopCount) VEK_UNREACHABLE("kTopCount is out of date");
  return all;
}

CommandDef build_top(const TopCommand& t) {
  CommandDef c(t.name, t.about, t.record);
  if (t.define) t.define(c);
  return c;
}

template <class Wanted>
CommandDef build_root(Wanted wanted) {
  CommandDef root("vek", kTagline, "Cli");
  ArgDef plain = flag("plain", "Plain output: no colour, no spinner (also implied by NO_COLOR or a non-terminal)");
  plain.global = true;
  root.arg(std::move(plain));
  auto tops = top_commands();
  root.subcommands.reserve(tops.size());
  for (const TopCommand& t : tops) {
    // The parser looks into a subcommand only after a word named it; until then its name and
    // summary are all that is shown of it.
    if (wanted(t)) root.sub(build_top(t));
    else root.sub(CommandDef(t.name, t.about, t.record));
  }
  root.subcommand_required = true;
  root.help_on_empty = true;
  root.version = kVersionText;
  return root;
}

}  // namespace

std::span<const TopCommand> top_commands() {
  // Filled on the first call and static, so the returned span stays valid.
  static const std::array<TopCommand, kTopCount> all = gather();
  return all;
}

CommandDef build_cli() {
  return build_root([](const TopCommand&) { return true; });
}

// A word counts wherever it stands, since options may precede the command. `vek op log` therefore
// builds both op and the top-level log in full; the extra match costs only the building.
CommandDef build_cli_for(const std::vector<std::string>& words) {
  return build_root([&](const TopCommand& t) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == t.name; });
  });
}

}  // namespace vek::cli
