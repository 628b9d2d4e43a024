#pragma once
// Commits in the stream that `git fast-import` reads: one commit of a materialized state, with
// its files written whole, and the author texts of the commits.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/objects/types.hpp"
#include "core/state/materialize.hpp"

namespace vek {

class Repo;

namespace git {

// The author of every commit that does not come from exactly one change with a named author.
inline constexpr std::string_view kDefaultIdentity = "vek <vek@localhost>";
// The ref every commit of a run goes to before the branch and the tags are set.
inline constexpr std::string_view kExportRef = "refs/vek/export";

struct CommitText {
  std::uint64_t mark = 0;
  std::string author;  // "name <email>"
  std::uint64_t time = 0;  // seconds since the epoch
  std::string message;
  std::optional<std::string> parent;  // a commit id, or ":" and a mark
  std::vector<std::string> merges;    // further parents, after `parent`
};

// One entry of a commit's tree: the mode, and the content (a gitlink's commit id for 160000).
struct GitEntry {
  std::string mode;
  std::string content;
  bool operator==(const GitEntry&) const = default;
};
using GitTree = std::map<std::string, GitEntry>;  // by path

// A path as a fast-import command takes it: as it is, or C-quoted when a line feed, another
// control character or a leading double quote would change what the command means.
std::string quote_path(std::string_view path);

// "NAME <EMAIL>" with the characters that would break an ident line taken out: line feeds, "<"
// and ">" in the name become blanks; line feeds, "<", ">" and blanks leave the address.
std::string author_text(std::string_view name, std::string_view email);
// The author text of the change's identity (from the store, else the user's key directory), or
// of the "Git-Author:" line of a change imported without one; the default one when neither
// gives a name.
std::string author_line(Repo& repo, const Change& change);

// The Git tree of a materialized state: files, links and gitlinks; `.vekmodules` becomes
// `.gitmodules` unless the state has its own. Subrepos pinned to a repository of this system
// have no place in it: each one left out adds one to `skipped_pins`.
[[nodiscard]] Result<GitTree> git_tree(Repo& repo, const MaterializedState& state, std::uint64_t& skipped_pins);
// Appends one commit of the tree: written whole after "deleteall", or, given the tree of the
// commit's parent, as the paths that differ from it.
void append_commit(std::string& stream, const CommitText& commit, const GitTree& tree, const GitTree* parent_tree);

// Appends one commit of the state's files to `stream`, written whole (git_tree, append_commit).
[[nodiscard]] Result<void> write_commit(Repo& repo, std::string& stream, const CommitText& commit,
                                        const MaterializedState& state, std::uint64_t& skipped_pins);

}  // namespace git
}  // namespace vek
