// abandon, show, checkout, resolve, undo, checkpoint, completions, man, doctor, fsck, gc, op, lock, unlock.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// A row may have no function, as undo and checkpoint do: build_top() tests the pointer and leaves
// the command without arguments. The order of the rows is the order in which gather() appends
// them.
constexpr TopCommand kCommands[] = {
    {"abandon", "Drop a head from the bookmark; its content stays on disk as uncommitted work", "Abandon",
     [](CommandDef& c) {
       // Required, so a bare `vek abandon` drops nothing; compare checkout, where giving no change
       // means the bookmark heads.
       c.arg(positional("change", VT::Text, "The head to drop (ChangeId prefix, #hash prefix)").req());
     }},

    {"show", "Show one change (ChangeId prefix, #hash prefix, or @)", "Show",
     [](CommandDef& c) {
       c.arg(positional("change", VT::Text, "ChangeId prefix, #hash prefix, or @ for the working copy").req())
           .arg(flag("json", kJsonHelp));
     }},

    {"checkout", "Move the working copy to the state formed by CHANGE... (default: the bookmark heads)", "Checkout",
     [](CommandDef& c) {
       // At most one of --discard, --carry and --finish may be given, each pair being declared
       // once, on the later of the two. --finish also excludes CHANGE, because it completes a
       // checkout already begun and takes no new target.
       c.arg(positional("changes", VT::Text, "Changes whose state to check out (default: the bookmark heads)").list())
           .arg(flag("discard", "Throw away uncommitted working-copy changes"))
           .arg(flag("carry",
                     "Take uncommitted changes along; refused when the target has other versions of the files they touch")
                    .conflicts("discard"))
           .arg(flag("finish", "Complete a checkout that was interrupted, with the edits it carried")
                    .conflicts("discard")
                    .conflicts("carry")
                    .conflicts("changes"));
     }},

    {"resolve", "Report which conflicts of the working copy's base are resolved by the current files", "Resolve",
     [](CommandDef& c) { c.arg(flag("json", kJsonHelp)); }},

    {"undo", "Undo the last operation", "", nullptr},
    {"checkpoint", "Write a checkpoint of the current bookmark's state now", "", nullptr},

    {"completions",
     "Print a shell completion script: `vek completions bash > "
     "~/.local/share/bash-completion/completions/vek`",
     "Completions",
     [](CommandDef& c) {
       // The shells are spelled out twice, in the help text and in the list of accepted values, so
       // a new one has to be added to both.
       c.arg(choice(positional("shell", VT::Text, "bash, zsh, fish, elvish or powershell").req(),
                    {"bash", "elvish", "fish", "powershell", "zsh"}));
     }},

    {"man", "Write man pages (vek.1 and one per command) into --dir DIR, or print vek.1", "Man",
     [](CommandDef& c) {
       // There is no default, because the absence of --dir selects the other behaviour: vek.1
       // alone is printed and no files are written.
       c.arg(option("dir", VT::Path, "Directory to write every page into, e.g. ~/.local/share/man/man1"));
     }},

    {"doctor", "Check the identity, configuration and remotes, and say what to do about any problem", "Doctor",
     [](CommandDef& c) {
       c.arg(flag("offline", "Do not contact the remotes")).arg(flag("json", kJsonHelp));
     }},

    {"fsck", "Check the repository's integrity: objects, operation log, references, signatures, checkpoints", "Fsck",
     [](CommandDef& c) {
       // --remote only says where a repair fetches from, so it needs --repair: `vek fsck --remote
       // origin` is a usage error, while `vek fsck --repair` is accepted and falls back to origin
       // or the only remote.
       c.arg(flag("json", kJsonHelp))
           .arg(flag("repair",
                     "Then repair what can be: rebuild damaged pack indexes from their packs, and fetch missing or "
                     "damaged objects from a remote"))
           .arg(option("remote", VT::Text, "The remote --repair fetches from (default: origin, or the only remote)")
                    .requires_("repair"));
     }},

    {"gc", "Prune unreachable objects older than the grace period and repack everything into one pack", "Gc",
     [](CommandDef& c) { c.arg(flag("now", "Ignore the grace period (core.gc-grace) and prune immediately")); }},

    {"op", "List operations", "Op",
     [](CommandDef& op) {
       // `vek op log` is separate from the top-level log: it lists operations, not changes. A
       // further subcommand would go before group_settings(), the order the other groups keep.
       op.sub(CommandDef("log", "List operations, newest first", "Log").arg(flag("json", kJsonHelp)));
       op.group_settings();
     }},

    {"lock", "Take the advisory local lock on a lockable file, making it writable", "Lock",
     [](CommandDef& c) { c.arg(positional("path", VT::Text, "The lockable file").req()); }},

    {"unlock", "Release the local lock and make the file read-only again", "Unlock",
     [](CommandDef& c) { c.arg(positional("path", VT::Text, "The locked file").req()); }},
};

}  // namespace

std::span<const TopCommand> maintenance_commands() { return kCommands; }

}  // namespace vek::cli
