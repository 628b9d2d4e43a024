// git: export, fetch, push, verify, import.
#include "cli/tree/tree.hpp"

namespace vek::cli {

using namespace args;
using VT = ValueType;

namespace {

// Reached through the define pointer in kCommands, which build_top() calls when git is to be built
// in full.
void define_git(CommandDef& git) {
  // No default is declared for the branch, unlike in the other four subcommands, because the
  // fallback is the bookmark name, which is known only when the command runs.
  git.sub(CommandDef("export", "Export the current bookmark to a Git repository (created bare if absent)", "Export")
              .arg(positional("git_dir", VT::Path, "Git repository to write to (created bare if absent)").req())
              .arg(option("branch", VT::Text, "Git branch to write (default: the bookmark name)")));
  git.sub(CommandDef("fetch", "Fetch a branch from a Git remote (path or URL) into the current bookmark", "Fetch")
              .arg(positional("url", VT::Text, "Git remote: a path or URL").req())
              .arg(option("branch", VT::Text, "Branch to fetch").def("main")));
  git.sub(CommandDef("push", "Push the current bookmark to a branch of a Git remote (fetch first)", "Push")
              .arg(positional("url", VT::Text, "Git remote: a path or URL").req())
              .arg(option("branch", VT::Text, "Branch to push to").def("main")));
  // The branch default matches import's, so an import made without --branch can be checked without
  // it too. With `--last 10`, ten commits are rebuilt and the others are just followed.
  git.sub(CommandDef("verify",
                     "Check this repository's import of a Git branch: every commit's tree must be reproduced exactly",
                     "Verify")
              .arg(positional("git_dir", VT::Path, "The Git repository the import came from").req())
              .arg(option("branch", VT::Text, "Branch that was imported").def("main"))
              .arg(option("last", VT::Usize, "Rebuild only the last N commits (the others are followed, not checked)")
                       .value_name_("N")));
  git.sub(CommandDef("import", "Import a Git branch into a new Vekton repository at DEST", "Import")
              .arg(positional("git_dir", VT::Path, "Git repository to read").req())
              .arg(positional("dest", VT::Path, "Directory for the new Vekton repository").req())
              .arg(option("branch", VT::Text, "Branch to import").def("main")));
  git.group_settings();
}

constexpr TopCommand kCommands[] = {
    {"git", "Git interoperability", "Git", define_git},
};

}  // namespace

// The table is static, so the span stays valid after the return. gather() copies the row and
// counts it against kTopCount, which has to change with any row added or removed here.
std::span<const TopCommand> git_commands() { return kCommands; }

}  // namespace vek::cli
