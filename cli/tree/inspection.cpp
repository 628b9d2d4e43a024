// log, diff, cat, root, version, discard, hunks, describe, amend, split.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// Each row pairs a name and summary with a function that adds the arguments. The root node gets
// the first two even when the function is not run. The lambdas capture nothing, which lets the
// table be a compile-time constant.
constexpr TopCommand kCommands[] = {
    {"log", "List changes reachable from the bookmark and the working copy", "Log",
     [](CommandDef& c) {
       // -L has no long form, and its value carries a path of its own, as in `-L 10,20:src/a.c`;
       // that is why it excludes --path.
       c.arg(option("limit", VT::Usize, "Show at most this many changes").short_('n'))
           .arg(flag("verbose", "Show full messages, dependencies, and signatures").short_('v'))
           .arg(option("path", VT::Text, "Only changes touching this path (renames followed)"))
           .arg(option("lines", VT::Text,
                       "Only changes that wrote or deleted lines START to END of PATH (numbered as in the working "
                       "copy's base), or deleted lines from between them: the history of a function")
                    .no_long()
                    .short_('L')
                    .value_name_("START,END:PATH")
                    .conflicts("path"))
           .arg(flag("json", kJsonHelp));
     }},

    {"diff", "Show what the working copy changes against its base", "Diff",
     [](CommandDef& c) {
       c.arg(positional("change", VT::Text, "A change instead of the working copy")).arg(flag("json", kJsonHelp));
     }},

    {"cat", "Print a file as it is in a state (default: the working copy's base)", "Cat",
     [](CommandDef& c) {
       // The short form is -r, not the first letter of --change: `vek cat -r v1 notes.txt` prints
       // the file as of a tag v1.
       c.arg(positional("path", VT::Text, "File to print, relative to the repository root").req())
           .arg(option("change", VT::Text, "A change, bookmark, or tag").short_('r'));
     }},

    {"root", "Print the repository root, workspace, and bookmark", "Root",
     [](CommandDef& c) { c.arg(flag("json", kJsonHelp)); }},

    {"version", "Print the version of vek, its repository format, and protocol", "Version",
     [](CommandDef& c) { c.arg(flag("json", kJsonHelp)); }},

    {"discard", "Restore paths to the working copy's base, or undo chosen hunks", "Discard",
     [](CommandDef& c) {
       // list() with a comma delimiter makes `--hunks 1,3` two values, 1 and 3. Giving neither
       // paths nor hunks is a valid call that restores everything, so nothing here is marked
       // required.
       c.arg(positional("paths", VT::Text, "Paths to restore; none with --hunks, or everything with neither").list())
           .arg(option("hunks", VT::Usize, "Hunk indices as `vek hunks` numbers them, comma separated").list().delim(','));
     }},

    {"hunks", "List the working copy's hunks, numbered as commit --hunks expects", "Hunks",
     [](CommandDef& c) { c.arg(flag("json", kJsonHelp)); }},

    {"describe",
     "With -m, change the message of a head; without, name the working copy for a build: its tag, or "
     "the nearest tag plus distance and change, or the bookmark and change, and -dirty",
     "Describe",
     [](CommandDef& c) {
       // Two uses share one command: with -m it rewrites a head's message, without it prints a
       // name. --json belongs to the naming use, hence its conflict with --message.
       c.arg(option("message", VT::Text, "The new message").short_('m'))
           .arg(positional("change", VT::Text, "The head to describe (default: the one the working copy sits on)"))
           .arg(flag("json", "Machine-readable output (naming only)").conflicts("message"));
     }},

    {"amend", "Fold the working copy into the head it sits on, or into CHANGE with --into", "Amend",
     [](CommandDef& c) {
       // Neither option is required: without --into the target is the head under the working copy,
       // and without -m the message is not replaced.
       c.arg(option("message", VT::Text, "Replace the message too").short_('m'))
           .arg(option("into", VT::Text, "Amend an older change; the edits must touch only lines it already knows"));
     }},

    {"split", "Split a change: the named paths become a separate first change", "Split",
     [](CommandDef& c) {
       // The list comes after the single value so that it can take the remaining words: `vek split
       // abc a.c b.c` splits abc and puts the edits to a.c and b.c into the first change.
       c.arg(positional("change", VT::Text, "The change to split").req())
           .arg(positional("paths", VT::Text, "Paths whose edits become the first change").list());
     }},
};

}  // namespace

std::span<const TopCommand> inspection_commands() { return kCommands; }

}  // namespace vek::cli
