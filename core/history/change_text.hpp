#pragma once
// A change's edits as text without rebuilding the state before it, from a later state that
// holds the change's dependencies: showing a change needs only the paths of that state's tree and the
// text of the lines the change deletes.
#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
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

}  // namespace history
}  // namespace vek
