#pragma once
// The cached state file made again from a checkpoint below it. A file grown commit by commit
// keeps, in each file's record, every edit since the base it was first built from: after a
// thousand commits it is several times the size of one started from the newest checkpoint, and
// every command maps and checks all of it.

#include <vector>

#include "core/repo/checkpoint_write.hpp"

namespace vek {
class Repo;
class State;
}

namespace vek::repo {

// Writes the workspace's cached state file again from the first checkpoint its heads contain
// (as a load without the file would build it), when that is clearly smaller (at most three
// quarters of its body). Every record keeps the graph key it had: both describe the same graph,
// so the manifest's keys and the kept views still hold. The kept graphs of files whose record
// now starts elsewhere go: the keys they were kept under are never asked for again. Only a
// cache: whatever fails leaves the file as it was. True when the file was written.
bool rebase_state_cache(Repo& repo);

// The same right after `state` (of `heads`) was written as a checkpoint whose file entries are
// `files`: the file's state is made from them instead of reading the payload back, and is
// written whatever its size, so that the next checkpoint's commit finds every record starting
// at this one. A file of other heads is rebased as above.
bool rebase_state_cache(Repo& repo, const State& state, const std::vector<Hash>& heads, const CheckpointFiles& files);

}  // namespace vek::repo
