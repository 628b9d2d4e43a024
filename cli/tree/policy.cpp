// policy and policy root.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

void define_policy(CommandDef& policy) {
  // Shared by the five subcommands that may leave a proposal behind; sign has its own text because
  // its default is to write in place.
  const char* out_help = "Where to write the proposal when more root signatures are needed";
  policy.sub(CommandDef("init", "Create the initial policy with your identity as the only root"));
  policy.sub(CommandDef("show", "Show the current policy", "Show").arg(flag("json", kJsonHelp)));
  policy.sub(CommandDef("grant", "Allow an identity (from `vek identity export`) to update bookmarks", "Grant")
                 .arg(positional("identity_file", VT::Path, "The identity to grant, exported with `vek identity export`").req())
                 .arg(option("pattern", VT::Text, "Reference pattern the grant applies to (default: every bookmark)"))
                 .arg(option("out", VT::Path, out_help)));
  policy.sub(CommandDef("revoke", "Revoke a key (KeyId prefix of an identity in the policy)", "Revoke")
                 .arg(positional("key", VT::Text, "KeyId prefix of the identity").req())
                 .arg(option("out", VT::Path, out_help)));

  // This is the `policy root` group, not the program's root command. It is filled in completely,
  // summary included, before being moved into policy, since the local is not to be used after the
  // move.
  CommandDef root("root", "", "Root");
  root.sub(CommandDef("add", "Make an exported identity a root key", "Add")
               .arg(positional("identity_file", VT::Path,
                               "The identity to make a root, exported with `vek identity export`")
                        .req())
               .arg(option("out", VT::Path, out_help)));
  root.sub(CommandDef("remove", "Remove a root key by KeyId prefix", "Remove")
               .arg(positional("key", VT::Text, "KeyId prefix of the root key").req())
               .arg(option("out", VT::Path, out_help)));
  // After `vek policy root threshold 2`, a policy update needs two root signatures. Changing the
  // threshold is itself such an update, hence its own --out.
  root.sub(CommandDef("threshold", "Require this many root signatures on policy updates", "Threshold")
               .arg(positional("n", VT::U32, "Number of root signatures").req())
               .arg(option("out", VT::Path, out_help)));
  root.group_settings();
  root.about = "Manage root keys and the signature threshold for policy updates";
  policy.sub(std::move(root));

  // The counterpart of --out above: a change short of signatures is written to a file, and further
  // root holders run sign on it. With a threshold of 2, a proposal signed by one root is applied
  // when a second one signs.
  policy.sub(CommandDef("sign", "Add your root signature to a proposal file; applies it once the threshold is met", "Sign")
                 .arg(positional("proposal", VT::Path, "The proposal file to sign").req())
                 .arg(option("out", VT::Path,
                             "Where to write the proposal if it still needs signatures (default: in place)")));
  policy.group_settings();
}

constexpr TopCommand kCommands[] = {
    {"policy", "Manage the trust policy (who may update which bookmarks)", "Policy", define_policy},
};

}  // namespace

// Adding a row to the table means raising kTopCount too, as gather() compares the totals.
std::span<const TopCommand> policy_commands() { return kCommands; }

}  // namespace vek::cli
