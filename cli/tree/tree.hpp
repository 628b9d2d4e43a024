#pragma once
// The command tree of `vek`. A command line needs in full only the commands it names; every
// other top-level command is shown by name and summary alone, in the root's help and errors.
#include <span>
#include <string>
#include <vector>

#include "cli/args/model.hpp"

namespace vek::cli {

using args::CommandDef;

inline constexpr const char* kJsonHelp = "Machine-readable output: one JSON document on stdout";
inline constexpr const char* kTagline = "Vekton: a distributed version-control system";
inline constexpr const char* kVersionText = "0.1.0 (v0.1.0)";

// The root `vek` with --plain and every command attached.
CommandDef build_cli();
// The same root, where only the top-level commands whose names are among `words` are built in
// full; the others carry their name and summary. Parsing `words` against it gives what parsing
// them against build_cli() gives, at a fraction of the cost.
CommandDef build_cli_for(const std::vector<std::string>& words);

// A top-level command: its name, summary and record, and what adds its arguments and
// subcommands (null when it has none).
struct TopCommand {
  const char* name;
  const char* about;
  const char* record;
  void (*define)(CommandDef&);
};

// The 53 top-level commands in their fixed order.
std::span<const TopCommand> top_commands();

// One list per group of commands, in the order they are attached.
std::span<const TopCommand> setup_commands();        // init clone deepen sparse
std::span<const TopCommand> recording_commands();    // status prompt commit squash rebase blame bisect
std::span<const TopCommand> inspection_commands();   // log diff cat root version discard hunks describe amend split
std::span<const TopCommand> maintenance_commands();  // abandon ... unlock
std::span<const TopCommand> workspace_commands();    // workspace bookmark merge submodule receipt
std::span<const TopCommand> sync_commands();         // tag remote fetch pull push serve
std::span<const TopCommand> identity_commands();     // identity
std::span<const TopCommand> seal_commands();         // seal proposal verify
std::span<const TopCommand> git_commands();          // git
std::span<const TopCommand> policy_commands();       // policy
std::span<const TopCommand> config_commands();       // config

}  // namespace vek::cli
