#pragma once
// The changes of the cached state file's state that touch one node, told from what the file
// stores of that node alone: every change of a state that names a node leaves it there. A tree
// op makes a placement or a mode of the node, or deletes one (the ops of its placements and
// modes, and their deleters); an edit inserts lines (atoms keyed by the change: an insert holds
// at least one line) or deletes them (a deleter of those atoms), in the record's base graph or
// among its pending edits since; a replacement leaves a replace record. Neither the file's
// other records nor any change of the history is read: a large tree's first change names every
// file, and reading it to find one path's history cost most of a path log.
#include <memory>
#include <optional>

#include "core/flat/change_table.hpp"
#include "core/hash/hash.hpp"
#include "core/ids/ids.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/tree/tree_maps.hpp"

namespace vek {
class Repo;
}

namespace vek::history {

struct CachedTouches {
  std::shared_ptr<const repo::CacheFileInParts> file;
  const flat::ChangeTable* table = nullptr;  // the changes of the file's state
  HashSet<Hash> touching;                    // those of them (and perhaps others) that touch the node
};

// None when the file is missing, not trusted, or does not read so (its records' starts not
// listed, a graph base that cannot be read).
[[nodiscard]] std::optional<CachedTouches> touches_from_cache(Repo& repo, const NodeId& node);

}  // namespace vek::history
