// status, prompt, commit, squash, rebase, blame, bisect: the working copy and recording changes.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// Attaches the subcommands of `bisect` to the given CommandDef. It has the signature of
// TopCommand::define, so the table below can point at it. The subcommands without arguments
// (start, skip, reset) are built from a name and a summary alone; those with arguments pass a
// third string as well.
void define_bisect(CommandDef& bisect) {
  bisect.sub(CommandDef("start", "Begin; remembers where the working copy was"));
  // The list is not marked req(), so a bare `vek bisect good` parses and means the state under
  // test. `bad` follows the same pattern.
  bisect.sub(CommandDef("good", "Mark CHANGE... (or the state under test) as good", "Good")
                 .arg(positional("changes", VT::Text, "Changes known to be good (default: the state under test)").list()));
  bisect.sub(CommandDef("bad", "Mark CHANGE... (or the state under test) as bad", "Bad")
                 .arg(positional("changes", VT::Text, "Changes known to be bad (default: the state under test)").list()));
  bisect.sub(CommandDef("skip", "The state under test cannot be tested; try another"));
  // The command is both required and trailing, so it must stay the last positional here: what
  // follows it belongs to the command being run. By the help text, exit 0 marks a step good, 125
  // skips it, and 1 or another code marks it bad.
  bisect.sub(CommandDef("run", "Run a command for each step: exit 0 good, 125 skip, else bad", "Run")
                 .arg(positional("command", VT::Text, "Command and arguments to run at each step").req().list().trailing_()));
  bisect.sub(CommandDef("status", "Where the search stands", "Status").arg(flag("json", kJsonHelp)));
  bisect.sub(CommandDef("reset", "Restore the working copy and forget the search"));
  bisect.group_settings();
}

// Entries follow the field order of TopCommand: name, about, record, define. The lambdas must not
// capture anything, because only a lambda without captures converts to the plain function pointer
// stored there. Their bodies run only when define is called, so the table itself builds no
// arguments.
constexpr TopCommand kCommands[] = {
    {"status", "Show the working copy: changed paths and conflicts", "Status",
     [](CommandDef& c) {
       c.arg(flag("json", "Machine-readable output: paths, and every conflict with its kind and contributing changes"));
     }},

    {"prompt", "One-line summary for shell prompts; fast and records nothing", "Prompt",
     [](CommandDef& c) {
       // With the default format, bookmark main, change id k3f, uncommitted work, a conflict, 2
       // ahead and 1 behind come out as `main k3f*!+2-1`.
       c.arg(option("format", VT::Text,
                    "Placeholders: %b bookmark, %c change id, %h heads, %d dirty (*), %x conflict (!), "
                    "%A/%D ahead/behind (+n/-n), %a/%B raw counts, %s state glyph, %U/%O ahead/behind arrows, "
                    "%i icon")
                 .def("%b %c%d%x%A%D"))
           .arg(flag("glyphs", "Glyph format (%i %b %c %s%U%O) instead of the plain default"))
           .arg(choice(option("color", VT::Text,
                              "Colour by state (cyan clean, yellow dirty, red conflicted): raw escapes, or guarded "
                              "for a bash or zsh PS1"),
                       {"raw", "bash", "zsh"}));
     }},

    {"commit", "Record the working copy as a change on the current bookmark", "Commit",
     [](CommandDef& c) {
       // required_unless_ and conflicts together demand exactly one source for the message: `-m x`
       // or `-F -` parses, neither or both is an error. The comma delimiter makes `--hunks 1,3,4`
       // three numbers.
       c.arg(option("message", VT::Text, "The change's message: a subject line, then optionally a blank line and a body")
                 .short_('m')
                 .required_unless_("file")
                 .conflicts("file"))
           .arg(option("file", VT::Path, "Read the message from FILE (`-` for standard input)").short_('F'))
           .arg(option("depends_on", VT::Text, "Extra explicit dependencies (ChangeId prefix, #hash prefix)").list())
           .arg(positional("paths", VT::Text, "Commit only these paths; the rest stays as uncommitted work").list())
           .arg(flag("interactive", "Choose hunks one by one").short_('i'))
           .arg(option("hunks", VT::Usize, "Commit these hunks (as `vek hunks` numbers them), comma separated")
                    .list()
                    .delim(','));
     }},

    {"squash", "Fold CHANGE into one of its dependencies (keeps that change's id)", "Squash",
     [](CommandDef& c) {
       // Both values are plain text to the parser, so this definition does not check that `into`
       // really is a dependency of `change`.
       c.arg(positional("change", VT::Text, "The change to fold (ChangeId prefix, #hash prefix)").req())
           .arg(option("into", VT::Text, "The dependency that absorbs it").req());
     }},

    {"rebase", "Re-express CHANGE against another base state", "Rebase",
     [](CommandDef& c) {
       // One base state may be named by several changes, hence many() on a required option.
       c.arg(positional("change", VT::Text, "The change to re-express (ChangeId prefix, #hash prefix)").req())
           .arg(option("onto", VT::Text, "The changes, bookmark or tag whose state becomes the new base").req().many());
     }},

    {"blame", "Show which change introduced each line of a file", "Blame",
     [](CommandDef& c) {
       // The path is Text and not Path because it names a file inside the repository, counted from
       // its root.
       c.arg(positional("path", VT::Text, "File to annotate, relative to the repository root").req())
           .arg(flag("json", kJsonHelp));
     }},

    {"bisect", "Find the change that introduced a regression", "Bisect", define_bisect},
};

}  // namespace

// The span points at a constexpr array with static storage, so it stays valid for the whole run.
std::span<const TopCommand> recording_commands() { return kCommands; }

}  // namespace vek::cli
