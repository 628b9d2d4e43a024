#pragma once
// The cached state file made again from a checkpoint below it. A file grown commit by commit
// keeps, in each file's record, every edit since the base it was first built from: after a
// thousand commits it is several times the size of one started from the newest checkpoint, and
// every command maps and checks all of it.

namespace vek {
class Repo;
}

namespace vek::repo {

// Writes the workspace's cached state file again from the first checkpoint its heads contain
// (as a load without the file would build it), when that is clearly smaller (at most three
// quarters of its body). Every record keeps the graph key it had: both describe the same graph,
// so the manifest's keys and the kept views still hold. The kept graphs of files whose record
// now starts elsewhere go: the keys they were kept under are never asked for again. Only a
// cache: whatever fails leaves the file as it was. True when the file was written.
bool rebase_state_cache(Repo& repo);

}  // namespace vek::repo
