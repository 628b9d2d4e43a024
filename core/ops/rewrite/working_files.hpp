#pragma once
// The working copy's files when a rewrite moves this workspace's working-copy change onto
// another base: the base written by the checkout, the change's own paths put back on top of
// it, and the workspace on the rewritten change.
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/state/materialize.hpp"

namespace vek {

class Repo;

namespace rewrite {

// The paths whose entries differ between the two renderings, in path order.
std::vector<std::string> differing_paths(const MaterializedState& a, const MaterializedState& b);

// `rewrite` for a command that moves this workspace's working-copy change onto another base:
// the files are snapshotted first, and when the working-copy change is rewritten they are
// brought to its new state (the checkout onto its base with its paths carried in the journal,
// then those paths put back) before the rewrite is recorded on top of the checkout, as
// "<description> (working copy)", which undo takes back with the checkout. A checkout refused
// before any file changed records nothing of the rewrite; one that failed part-way leaves the
// rewrite recorded and `vek checkout --finish` to complete the files.
[[nodiscard]] Result<RewriteDone> rewrite_with_files(Repo& repo, const Hash& target,
                                                     const std::optional<Change>& replacement, const RewriteMap& map,
                                                     std::string_view description);

}  // namespace rewrite
}  // namespace vek
