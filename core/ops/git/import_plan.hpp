#pragma once
// Where each imported commit's base state comes from, worked out over the whole log before any
// commit is imported, so that the diff of each commit can be asked of Git against that base.
//
// A commit's base is the state its ancestors' changes form. It starts from a state kept for one
// of its parents (or, failing that, for a nearer ancestor) and takes the changes of the other
// parents' lines that state lacks. A kept state is taken over, not copied, by the last commit
// that needs it, and also by an earlier one when every other commit still needing it descends
// from that one and can start from its line instead: a branch forked from the main line and
// merged back takes the main line's state along and hands it to the merge, copying nothing.
// At most KEEP states are kept; past that, the one needed again last is let go, and a commit
// that finds none of its ancestors kept is rebuilt from the changes alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/git/readers.hpp"

namespace vek::git {

struct BaseStep {
  std::optional<std::size_t> from;  // the log position whose kept state this commit starts from
  bool take = false;                // taken over rather than copied
  bool keep = false;                // this commit's state is kept for later commits
  std::vector<std::size_t> release;  // kept states let go once this commit is imported
};

struct ImportPlan {
  std::vector<BaseStep> steps;  // one per log entry; skipped entries have none of their own
  std::size_t copies = 0;       // kept states copied
  std::size_t rebuilt = 0;      // non-root commits with no kept ancestor to start from
};

// `parents[i]`: the log positions of entry i's parents that the log holds, first parent first.
// `skipped[i]`: entry i is imported already and is not imported again.
ImportPlan plan_bases(const std::vector<std::vector<std::size_t>>& parents, const std::vector<bool>& skipped,
                      std::size_t keep);

// Log positions of every entry's parents, first parent first, for the entries the log holds.
std::vector<std::vector<std::size_t>> parent_positions(const std::vector<GitLogEntry>& log);

// The entries reachable from `from` and from none of `excluded`, newest first: what `git
// rev-list FROM ^EXCLUDED` lists, worked out on a log in topological order. Nothing when the
// walk visits more than `budget` entries.
std::optional<std::vector<std::size_t>> reachable_only(const std::vector<std::vector<std::size_t>>& parents,
                                                       const std::vector<std::size_t>& from,
                                                       const std::vector<std::size_t>& excluded,
                                                       std::size_t budget = SIZE_MAX);

}  // namespace vek::git
