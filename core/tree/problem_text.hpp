#pragma once
// Tree conflicts as people read them: what happened, by path, and what to do about it, in
// place of the problem's structure (node ids, placements).
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tree/tree_graph.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::tree {

struct ProblemText {
  std::string what;  // "t.txt was added on both sides"
  std::string todo;  // "keep one of … as t.txt (or merge them), then commit"; empty when the
                     // working copy offers no way to settle it
  // what, then ": " and todo when there is one.
  std::string line() const;
};

// Texts for the problems of one flattened tree. `entries` is the tree's entries (the paths the
// working copy holds, conflict copies included) and `graph` the graph it was flattened from,
// for the names of nodes that have no entry. Paths are escaped for a terminal.
class ProblemTexts {
 public:
  ProblemTexts(const TreeGraph& graph, const TreeEntries& entries, const std::vector<TreeProblem>& problems);
  ProblemText of(const TreeProblem& problem) const;

 private:
  const TreeGraph& graph_;
  const TreeEntries& entries_;
  // The entries of every node a problem names, in path order.
  std::unordered_map<NodeId, std::vector<const EntryItem*>> paths_of_;

  std::string path_of(const NodeId& node) const;
  std::string dir_path(const NodeId& dir) const;
  std::string noun(const NodeId& node) const;
  ProblemText name_clash(const TreeProblem& p) const;
  ProblemText moved_apart(const TreeProblem& p) const;
  ProblemText orphan(const TreeProblem& p) const;
  ProblemText mode_conflict(const TreeProblem& p) const;
};

// The part of a conflict copy's last component before ".vek-conflict-N", or the path itself.
std::string without_conflict_suffix(const std::string& path);

}  // namespace vek::tree
