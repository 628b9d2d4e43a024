// abandon, show, checkout, resolve, undo, checkpoint, completions, man, doctor, fsck, gc, op, lock, unlock.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

void add_maintenance_commands(CommandDef& root) {
  root.sub(CommandDef("abandon", "Drop a head from the bookmark; its content stays on disk as uncommitted work", "Abandon")
               .arg(positional("change", VT::Text, "The head to drop (ChangeId prefix, #hash prefix)").req()));

  root.sub(CommandDef("show", "Show one change (ChangeId prefix, #hash prefix, or @)", "Show")
               .arg(positional("change", VT::Text, "ChangeId prefix, #hash prefix, or @ for the working copy").req())
               .arg(flag("json", kJsonHelp)));

  root.sub(CommandDef("checkout", "Move the working copy to the state formed by CHANGE... (default: the bookmark heads)",
                      "Checkout")
               .arg(positional("changes", VT::Text, "Changes whose state to check out (default: the bookmark heads)").list())
               .arg(flag("discard", "Throw away uncommitted working-copy changes"))
               .arg(flag("carry",
                         "Take uncommitted changes along; refused when the target has other versions of the files they touch")
                        .conflicts("discard")));

  root.sub(CommandDef("resolve", "Report which conflicts of the working copy's base are resolved by the current files",
                      "Resolve")
               .arg(flag("json", kJsonHelp)));

  root.sub(CommandDef("undo", "Undo the last operation"));
  root.sub(CommandDef("checkpoint", "Write a checkpoint of the current bookmark's state now"));

  root.sub(CommandDef("completions",
                      "Print a shell completion script: `vek completions bash > "
                      "~/.local/share/bash-completion/completions/vek`",
                      "Completions")
               .arg(choice(positional("shell", VT::Text, "bash, zsh, fish, elvish or powershell").req(),
                           {"bash", "elvish", "fish", "powershell", "zsh"})));

  root.sub(CommandDef("man", "Write man pages (vek.1 and one per command) into DIR, or print vek.1", "Man")
               .arg(option("dir", VT::Path, "Directory to write every page into, e.g. ~/.local/share/man/man1")));

  root.sub(CommandDef("doctor", "Check the identity, configuration and remotes, and say what to do about any problem",
                      "Doctor")
               .arg(flag("offline", "Do not contact the remotes"))
               .arg(flag("json", kJsonHelp)));

  root.sub(CommandDef("fsck", "Check the repository's integrity: objects, operation log, references, signatures, checkpoints",
                      "Fsck")
               .arg(flag("json", kJsonHelp)));

  root.sub(CommandDef("gc", "Prune unreachable objects older than the grace period and repack everything into one pack", "Gc")
               .arg(flag("now", "Ignore the grace period (core.gc-grace) and prune immediately")));

  CommandDef op("op", "", "Op");
  op.sub(CommandDef("log", "List operations, newest first", "Log").arg(flag("json", kJsonHelp)));
  op.group_settings();
  op.about = "List operations";
  root.sub(std::move(op));

  root.sub(CommandDef("lock", "Take the advisory local lock on a lockable file, making it writable", "Lock")
               .arg(positional("path", VT::Text, "The lockable file").req()));
  root.sub(CommandDef("unlock", "Release the local lock and make the file read-only again", "Unlock")
               .arg(positional("path", VT::Text, "The locked file").req()));
}

}  // namespace vek::cli
