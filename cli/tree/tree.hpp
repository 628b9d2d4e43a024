#pragma once
// The whole command tree of `vek`, built fresh whenever one is needed.
#include "cli/args/model.hpp"

namespace vek::cli {

using args::CommandDef;

inline constexpr const char* kJsonHelp = "Machine-readable output: one JSON document on stdout";
inline constexpr const char* kTagline = "Vekton: a distributed version-control system";
inline constexpr const char* kVersionText = "0.1.0 (v0.1.0)";

// The root `vek` with --plain and every command attached.
CommandDef build_cli();
// Attaches the 53 top-level commands in their fixed order.
CommandDef build_command_tree(CommandDef root);

// One builder per group of commands, each appending to the root in order.
void add_setup_commands(CommandDef& root);        // init clone deepen sparse
void add_recording_commands(CommandDef& root);    // status prompt commit squash rebase blame bisect
void add_inspection_commands(CommandDef& root);   // log diff cat root version discard hunks describe amend split
void add_maintenance_commands(CommandDef& root);  // abandon ... unlock
CommandDef build_workspace_command();
CommandDef build_merge_command();
CommandDef build_submodule_command();
void add_sync_commands(CommandDef& root);         // tag remote fetch pull push serve
void add_seal_commands(CommandDef& root);         // seal proposal verify
CommandDef build_config_command();

CommandDef build_bookmark_commands(CommandDef bookmark);
CommandDef build_receipt_commands(CommandDef receipt);
CommandDef build_identity_commands(CommandDef identity);
CommandDef build_git_commands(CommandDef git);
CommandDef build_policy_commands(CommandDef policy);

}  // namespace vek::cli
