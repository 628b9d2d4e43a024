// seal, proposal, verify, config.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// Both subcommands identify the proposal by the same required URL. Only `show` offers JSON, and
// only `land` has a flag to go on despite blockers.
void define_proposal(CommandDef& proposal) {
  proposal.sub(CommandDef("show", "Show a proposal by its hub URL", "Show")
                   .arg(positional("url", VT::Text, "The proposal's URL on the hub").req())
                   .arg(flag("json", kJsonHelp)));
  proposal.sub(CommandDef("land",
                          "Fetch the proposal's changes, set the target bookmark to the projected state, and push "
                          "with your key",
                          "Land")
                   .arg(positional("url", VT::Text, "The proposal's URL on the hub").req())
                   .arg(flag("force", "Land even when the hub reports blockers")));
  proposal.group_settings();
}

constexpr TopCommand kCommands[] = {
    {"seal",
     "Seal changes with your key: named ones, or every change on the current bookmark you can "
     "authenticate but have not",
     "Seal",
     [](CommandDef& c) {
       // An empty list is meaningful: it selects every change on the bookmark that can be
       // authenticated and is not yet sealed. Naming changes together with --proposal is rejected,
       // since each of them selects what to seal; the conflict is declared once, on the option.
       c.arg(positional("changes", VT::Text,
                        "Changes to seal (default: every change on the bookmark you can authenticate and have not "
                        "sealed)")
                 .list())
           .arg(option("proposal", VT::Text, "Seal every change of a hub proposal and push the seal (your approval)")
                    .conflicts("changes"))
           .arg(flag("json", kJsonHelp));
     }},

    {"proposal", "Hub proposals: show one, or land it from this client", "Proposal", define_proposal},

    {"verify", "Verify the signatures on a change (default: every change in the log)", "Verify",
     [](CommandDef& c) {
       // Neither req() nor list() is set, so it takes at most one change, and leaving it out means
       // the whole log.
       c.arg(positional("change", VT::Text, "The change to verify (default: every change in the log)"))
           .arg(flag("json", kJsonHelp));
     }},
};

// Kept apart from kCommands because tree.hpp attaches the config group after the git and policy
// groups, while seal, proposal and verify come before them.
constexpr TopCommand kConfig[] = {
    {"config",
     "Set a configuration key (author.*, core.sign, core.op-retention, core.gc-grace, "
     "core.checkpoint-interval, filter.max-blob, filter.paths, workspace.bookmark, "
     "remote.<name>.url|token|ca)",
     "Config",
     [](CommandDef& c) {
       // Both positionals are required, so `vek config author.name` alone does not parse. Giving
       // `-` as the value keeps a token out of the shell history and the process list.
       c.arg(positional("key", VT::Text, "The key, such as author.name or remote.origin.token").req())
           .arg(positional("value", VT::Text, "The value to set; - reads it from standard input (for a token)").req())
           .arg(flag("user", "Write to the user file (~/.config/vek/config.toml) instead of this repository"));
     }},
};

}  // namespace

std::span<const TopCommand> seal_commands() { return kCommands; }
std::span<const TopCommand> config_commands() { return kConfig; }

}  // namespace vek::cli
