#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;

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

  CommandDef bookmark("bookmark", "", "Bookmark");
  bookmark = build_bookmark_commands(std::move(bookmark));
  bookmark.group_settings();
  bookmark.about = "Bookmarks: named states; each workspace works on one";
  root.sub(std::move(bookmark));

  root.sub(build_merge_command());
  root.sub(build_submodule_command());

  CommandDef receipt("receipt", "", "Receipt");
  receipt = build_receipt_commands(std::move(receipt));
  receipt.group_settings();
  receipt.about = "Execution receipts: signed records of what a runner ran on a state";
  root.sub(std::move(receipt));

  add_sync_commands(root);

  CommandDef identity("identity", "", "Identity");
  identity = build_identity_commands(std::move(identity));
  identity.group_settings();
  identity.about = "Manage the signing identity";
  root.sub(std::move(identity));

  add_seal_commands(root);

  CommandDef git("git", "", "Git");
  git = build_git_commands(std::move(git));
  git.group_settings();
  git.about = "Git interoperability";
  root.sub(std::move(git));

  CommandDef policy("policy", "", "Policy");
  policy = build_policy_commands(std::move(policy));
  policy.group_settings();
  policy.about = "Manage the trust policy (who may update which bookmarks)";
  root.sub(std::move(policy));

  root.sub(build_config_command());
  return root;
}

}  // namespace vek::cli
