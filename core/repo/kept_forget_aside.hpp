#pragma once
// Letting go of kept graphs on a thread of its own while a command goes on with other work.
#include <span>

#include "core/ids/ids.hpp"
#include "core/util/alongside.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// Removing a file's kept graphs waits on the file system far more than it computes (a dozen
// files' graphs of a few megabytes each took 40 ms, nearly all of it waiting): a commit that
// knows early which ones a later step removes starts on them aside. Only a cache goes: a
// graph removed too soon is built again when asked for.
// Starts removing, as `task`, the kept graphs of those of `nodes` (ascending) that have any;
// they are listed here, and gone once `task` is finished.
void forget_kept_graphs_aside(util::Beside& task, Repo& repo, std::span<const NodeId> nodes);

}  // namespace vek::repo
