#pragma once
// What the working-copy scan needs of the base state: its tracked paths, and the graph key
// of each plain text file, by which an unchanged file is known clean without reading it.
#include <memory>

#include "core/worktree/scan.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::repo {

// One entry per path of the tree: a plain text file with kind File and no content hash; an
// opaque file, a link or a subrepo with its kind and the smallest of its current contents.
TrackedMap tracked_paths(const TreeEntries& entries, const State& base);
// The same as a view of the entries, made without copying them; `base` must outlive it.
TrackedMap tracked_view(std::shared_ptr<const TreeEntries> entries, const State& base);

// The base's graph key of the plain text file at each path asked, none for anything else; the
// paths asked in increasing order, from one thread. It walks the entries beside them, so a
// whole tree's keys cost one pass, and searches for a path far ahead; `entries` and `base` must
// outlive it. Ask it before any of the base's file graphs is loaded: a loaded graph has no key.
class BaseKeyCursor {
 public:
  BaseKeyCursor(const TreeEntries& entries, const State& base) : entries_(&entries), base_(&base) {}
  std::optional<Hash> at(std::string_view path);

 private:
  const TreeEntries* entries_;
  const State* base_;
  TreeEntries::const_iterator at_{};
  bool placed_ = false;
};
// The same as a GraphKeyPass for the scan: each cursor it makes is a BaseKeyCursor.
GraphKeyPass graph_key_pass(std::shared_ptr<const TreeEntries> entries, const State& base);

}  // namespace vek::repo
