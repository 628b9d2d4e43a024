#pragma once
// The working copy's files after a rewrite moved this workspace's working-copy change onto
// another base: the base written by the checkout, the change's own paths put back on top of
// it, and the workspace pointed at the rewritten change again. The rewrite stays recorded
// whatever happens here.
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/materialize.hpp"

namespace vek {

class Repo;

namespace rewrite {

// The paths whose entries differ between the two renderings, in path order.
std::vector<std::string> differing_paths(const MaterializedState& a, const MaterializedState& b);

// Brings the files to the state of the working-copy change `working_copy` (the current one).
// The operations it records end in " (working copy)", so that undo takes them back together
// with the rewrite. A failure says whether `vek checkout --finish` completes the files.
[[nodiscard]] Result<void> write_working_copy(Repo& repo, const Hash& working_copy, std::string_view description);

}  // namespace rewrite
}  // namespace vek
