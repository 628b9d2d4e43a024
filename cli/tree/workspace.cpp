// workspace, merge, submodule, and the bookmark and receipt subcommands.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// `add` takes the directory first and then changes, so a change cannot be given without a path.
// `forget` takes an id prefix or a path through one Text argument, which leaves telling them apart
// to the command itself.
void define_workspace(CommandDef& ws) {
  ws.sub(CommandDef("add", "Create a workspace at PATH checked out on CHANGE... (default: the bookmark heads)", "Add")
             .arg(positional("path", VT::Path, "Directory for the new workspace (must be empty or absent)").req())
             .arg(positional("changes", VT::Text, "Changes whose state to check out there").list()));
  ws.sub(CommandDef("list", "List workspaces and their working-copy changes", "List").arg(flag("json", kJsonHelp)));
  ws.sub(CommandDef("forget", "Stop tracking a workspace (by id prefix or path); its files stay", "Forget")
             .arg(positional("workspace", VT::Text, "Workspace id prefix or path").req()));
  ws.group_settings();
}

// Merge has no subcommands, so it adds its argument to the command itself and does not call
// group_settings(), unlike the group functions around it.
void define_merge(CommandDef& c) { c.arg(positional("bookmark", VT::Text, "The bookmark whose heads to add").req()); }

// Builds the `submodule` group. In `add` the URL precedes the path and both are required, so the
// target directory is not derived from the URL as it is for `clone`.
void define_submodule(CommandDef& sm) {
  sm.sub(CommandDef("add", "Clone URL (Vekton or Git) into PATH and register it in .vekmodules", "Add")
             .arg(positional("url", VT::Text, "URL or path of the Vekton or Git repository").req())
             .arg(positional("path", VT::Text, "Where to put it, relative to the repository root").req())
             .arg(option("bookmark", VT::Text, "Bookmark (Vekton) or branch (Git) to check out and track")));
  // With no paths every subrepo is updated. Absent ones are cloned only when --init is given.
  sm.sub(CommandDef("update", "Bring nested repositories to their pins", "Update")
             .arg(flag("init", "Clone nested repositories that are absent"))
             .arg(positional("paths", VT::Text, "Subrepos to update (default: all)").list()));
  sm.sub(CommandDef("status", "List subrepos with their pins and on-disk state", "Status").arg(flag("json", kJsonHelp)));
  sm.sub(CommandDef("remove", "Unregister PATH; the directory stays, the node goes with the next commit", "Remove")
             .arg(positional("path", VT::Text, "The subrepo to unregister").req()));
  sm.group_settings();
}

// Builds the `bookmark` group. The help for --only is one string used by both `create` and `set`,
// so the two cannot drift apart; being a literal, it outlives this function.
void define_bookmark(CommandDef& bookmark) {
  const char* only_help = "Just CHANGE... and what they depend on";
  // The heads come either from the arguments or from a remote, so --from excludes the changes,
  // --upto and --only. The name stays required with --from, because it is also the name looked up
  // on the remote. Example: A and then B are recorded, and B does not depend on A. `create x B`
  // would leave A out and is refused; --upto keeps A as well, while --only takes B and its
  // dependencies.
  bookmark.sub(
      CommandDef("create", "Create a bookmark at CHANGE... (default: the working copy's base)", "Create")
          .arg(positional("name", VT::Text, "Name of the new bookmark").req())
          .arg(positional("changes", VT::Text,
                          "Its heads (default: the working copy's base). A state is its heads and what they depend on: "
                          "a change alone may leave out earlier changes of the current state, which is refused unless "
                          "--upto or --only says which is meant")
                   .list())
          .arg(flag("upto", "Everything of the current state up to CHANGE..., as a Git branch at a commit would hold")
                   .conflicts("only"))
          .arg(flag("only", only_help))
          .arg(option("from", VT::Text,
                      "At the heads the remote FROM's bookmark of the same name has (after a fetch): takes up a "
                      "bookmark that exists only on a remote")
                   .conflicts("changes")
                   .conflicts("upto")
                   .conflicts("only")));
  // Follows the rules of `create` for --upto and --only, but measures what would be left out
  // against the changes the bookmark holds now, not against the current state. There is no --from
  // here.
  bookmark.sub(
      CommandDef("set", "Point an existing bookmark at CHANGE...", "Set")
          .arg(positional("name", VT::Text, "The bookmark to move").req())
          .arg(positional("changes", VT::Text,
                          "Its new heads. A change alone may leave out changes the bookmark now holds that were "
                          "recorded before it, which is refused unless --upto or --only says which is meant")
                   .list())
          .arg(flag("upto", "Everything the bookmark holds up to CHANGE..., as a Git branch moved to a commit would hold")
                   .conflicts("only"))
          .arg(flag("only", only_help)));
  bookmark.sub(CommandDef("delete", "Remove a bookmark; its changes stay", "Delete")
                   .arg(positional("name", VT::Text, "The bookmark to remove").req()));
  bookmark.sub(CommandDef("list", "List bookmarks with their heads and difference from origin", "List")
                   .arg(flag("json", kJsonHelp)));
  // With neither flag, uncommitted work stops the switch. Keeping and dropping that work
  // contradict each other, so --carry and --discard cannot be combined; declaring the conflict on
  // --carry covers the pair.
  bookmark.sub(CommandDef("switch",
                          "Make NAME this workspace's bookmark and check it out. Uncommitted work stops it; --carry "
                          "takes the work along, --discard drops it",
                          "Switch")
                   .arg(positional("name", VT::Text, "The bookmark to work on").req())
                   .arg(flag("discard", "Throw away uncommitted working-copy changes"))
                   .arg(flag("carry",
                             "Take uncommitted changes along; refused when NAME has other versions of the files they touch")
                            .conflicts("discard")));
  bookmark.group_settings();
}

// Builds the `receipt` group, with help strings shared between subcommands that take the same
// argument. `rev` is a positional in `list` but an option in `show` and `export`, where the first
// positional is already the receipt.
void define_receipt(CommandDef& receipt) {
  const char* receipt_help = "The receipt (a prefix of its hash, as `list` shows it)";
  const char* rev_help = "Change, bookmark or tag whose state holds it";
  const char* file_help = "A signed receipt, as a runner or `export` writes it";
  receipt.sub(CommandDef("list", "The receipts kept for a state (default: the bookmark heads)", "List")
                  .arg(positional("rev", VT::Text, "Change, bookmark or tag whose state to look at"))
                  .arg(flag("json", kJsonHelp)));
  receipt.sub(CommandDef("show", "One receipt in full, and whether its signature verifies", "Show")
                  .arg(positional("receipt", VT::Text, receipt_help).req())
                  .arg(option("rev", VT::Text, rev_help))
                  .arg(flag("json", kJsonHelp)));
  // The order is receipt, then file, and both are required, so the output has no default name.
  receipt.sub(CommandDef("export", "Write a signed receipt to FILE", "Export")
                  .arg(positional("receipt", VT::Text, receipt_help).req())
                  .arg(positional("file", VT::Text, "Where to write it").req())
                  .arg(option("rev", VT::Text, rev_help)));
  // `verify` and `import` read the same kind of file and both check it. Only `import` keeps the
  // receipt, and only `verify` offers JSON.
  receipt.sub(CommandDef("verify", "Check a signed receipt in FILE without keeping it", "Verify")
                  .arg(positional("file", VT::Text, file_help).req())
                  .arg(flag("json", kJsonHelp)));
  receipt.sub(CommandDef("import", "Verify a signed receipt in FILE and keep it with its state", "Import")
                  .arg(positional("file", VT::Text, file_help).req()));
  receipt.group_settings();
}

// The functions above are defined in a different order from the entries here; the order of this
// table is the one that callers get.
constexpr TopCommand kCommands[] = {
    {"workspace", "Workspaces: extra checkout directories sharing this repository", "Workspace", define_workspace},
    {"bookmark", "Bookmarks: named states; each workspace works on one", "Bookmark", define_bookmark},
    {"merge", "Union another bookmark's heads into the current one (no merge change)", "Merge", define_merge},
    {"submodule", "Subrepositories: nested repositories pinned to a state", "Submodule", define_submodule},
    {"receipt", "Execution receipts: signed records of what a runner ran on a state", "Receipt", define_receipt},
};

}  // namespace

std::span<const TopCommand> workspace_commands() { return kCommands; }

}  // namespace vek::cli
