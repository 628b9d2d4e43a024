#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;

namespace {

// A command group whose subcommands a builder adds; the group's own settings come after them.
void add_group(CommandDef& root, const char* name, const char* record, CommandDef (*build)(CommandDef),
               const char* about) {
  CommandDef group = build(CommandDef(name, "", record));
  group.group_settings();
  group.about = about;
  root.sub(std::move(group));
}

}  // namespace

CommandDef build_cli() {
  CommandDef root("vek", "", "Cli");
  ArgDef plain = flag("plain", "Plain output: no colour, no spinner (also implied by NO_COLOR or a non-terminal)");
  plain.global = true;
  root.arg(std::move(plain));
  root = build_command_tree(std::move(root));
  root.subcommand_required = true;
  root.help_on_empty = true;
  root.version = kVersionText;
  root.about = kTagline;
  return root;
}

CommandDef build_command_tree(CommandDef root) {
  add_setup_commands(root);
  add_recording_commands(root);
  add_inspection_commands(root);
  add_maintenance_commands(root);
  root.sub(build_workspace_command());

  add_group(root, "bookmark", "Bookmark", build_bookmark_commands, "Bookmarks: named states; each workspace works on one");

  root.sub(build_merge_command());
  root.sub(build_submodule_command());

  add_group(root, "receipt", "Receipt", build_receipt_commands, "Execution receipts: signed records of what a runner ran on a state");

  add_sync_commands(root);

  add_group(root, "identity", "Identity", build_identity_commands, "Manage the signing identity");

  add_seal_commands(root);

  add_group(root, "git", "Git", build_git_commands, "Git interoperability");

  add_group(root, "policy", "Policy", build_policy_commands, "Manage the trust policy (who may update which bookmarks)");

  root.sub(build_config_command());
  return root;
}

}  // namespace vek::cli
