#pragma once
// A change's edits as text without rebuilding the state before it, from a later state that
// holds the change's dependencies: showing a change needs only the paths of that state's tree and the
// text of the lines the change deletes.
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/flat/change_table.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_graph.hpp"

namespace vek {
class Repo;
namespace history {

// The tree tables as the changes in `within` alone make them: what those changes created,
// placed and deleted. None when the tables hold what that cannot be told from (a node without
// its introducer, or one whose op comes from a change outside while its introducer does not).
std::optional<TreeTables> tables_within(const TreeTables& tables, const AncestorSet& within);

// `snapshot::file_changes` of the change against the state of its dependencies, from a state
// that holds every dependency (the cached state file's, say); none when it lacks one or its
// tree cannot be cut back.
[[nodiscard]] Result<std::optional<std::string>> change_text_below(Repo& repo, const State& state,
                                                                   const Change& change);
// The same from the change records of a state index searched in place and its tree.
[[nodiscard]] Result<std::optional<std::string>> change_text_below(Repo& repo, const flat::ChangeTable& changes,
                                                                   const TreeGraph& tree, const Change& change);

// The same from the change records of a state index and its tree tables read in place: only
// the paths of the nodes the change names are worked out. None also when those paths need the
// whole tree flattened to be told (tree::index_entries_within).
[[nodiscard]] Result<std::optional<std::string>> change_text_in_place(Repo& repo, const flat::ChangeTable& changes,
                                                                      ByteView tree_tables, const Change& change);

// The entries of the nodes the change names (as its text names paths) in the tree of the state
// of its dependencies, read from the cached state file's stored flattened tree: each as that
// tree's view holds it. None when the view cannot tell them: the file lacks a dependency or a
// view, the change has tree ops, or a change of the file outside that state (read, at most
// `most_read` of them) has a tree op on the way to one of them, takes away a placement the way
// passes or replaces a mode op of that state.
[[nodiscard]] std::optional<TreeEntries> named_entries_from_stored_view(Repo& repo, const Change& change,
                                                                        std::size_t most_read);

// `change_text_below` from the workspace's cached state file, its change records searched in
// place and its tree alone decoded: `tried` once the file served (checked, decoded, with heads),
// `text` when it also holds every dependency of the change and its tree could be cut back.
struct CachedChangeText {
  bool tried = false;
  std::optional<std::string> text;
};
[[nodiscard]] Result<CachedChangeText> change_text_from_cache(Repo& repo, const Change& change);

// `snapshot::render_diff` of the change against the state of its dependencies, from the
// workspace's cached state file: its change records and tree tables read in place, and the
// graphs of only the files the change edits, built from their stored records cut back to that
// state. None when the file does not hold every dependency, or a graph cannot be cut back (a
// record built on a stored graph, or a file the file holds no record of). Without `hunks`, only
// the files' records (snapshot::file_records), and no graph is built.
[[nodiscard]] Result<std::optional<std::vector<snapshot::FileDiff>>> change_records_from_cache(Repo& repo,
                                                                                              const Change& change,
                                                                                              bool hunks = true);

}  // namespace history
}  // namespace vek
