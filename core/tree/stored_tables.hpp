#pragma once
// The tree tables of a state index worked on as stored: the part of them that a few nodes need
// read into small tables, and entries taken out of them by copying the rest as it lies. A large
// tree's tables then cost a walk over their bytes, not a map entry per op.
#include <functional>
#include <optional>
#include <vector>

#include "core/tree/tree_graph.hpp"
#include "core/util/bytes.hpp"

namespace vek::tree {

// The tables of the nodes `nodes` and of the nodes that the placements `placement_ops` and the
// modes `mode_ops` name: every placement and mode op of those nodes, their kinds, introducers
// and the deleters of all those ops (and of the listed ones when they are not stored), with
// the alive indexes built. What they tell of those nodes is what the whole tables tell. None
// for bytes that the full decode would refuse.
[[nodiscard]] std::optional<TreeTables> stored_tables_part(ByteView block, const HashSet<NodeId>& nodes,
                                                           const HashSet<OpId>& placement_ops,
                                                           const HashSet<OpId>& mode_ops);

// The ops of one node in stored tables: the ids of its placements and of its mode ops (ascending),
// and every change that deleted one of them (ascending, distinct), as the whole tables hold
// them. None for bytes that the full decode would refuse.
struct StoredNodeOps {
  std::vector<OpId> placements, modes;
  std::vector<Hash> deleters;
};
// `passed` is given each stretch read, a mebibyte or more at a time, once the walk is past it.
[[nodiscard]] std::optional<StoredNodeOps> stored_ops_of(ByteView block, const NodeId& node,
                                                         const std::function<void(ByteView)>& passed = {});

// What goes from stored tables: nodes with their kinds and introducers, placement and mode ops,
// and single deleters of ops (an op left with none has no deleter entry).
struct StoredCut {
  HashSet<NodeId> nodes;
  HashSet<OpId> placements;
  HashSet<OpId> modes;
  HashMap<OpId, std::vector<Hash>> placement_deleters;
  HashMap<OpId, std::vector<Hash>> mode_deleters;
};

// The tables block and the introducer block that the tables decoded from `block`, with `cut`
// taken out, encode to. None for bytes the full decode would refuse. `passed`, when given, is
// handed each table's stored bytes once they are copied (a mapping's pages can then go back
// while the copy grows, rather than both being resident at the end).
struct StoredTables {
  Bytes tables;
  Bytes introducers;
};
[[nodiscard]] std::optional<StoredTables> stored_tables_without(ByteView block, const StoredCut& cut,
                                                               const std::function<void(ByteView)>& passed = {});

}  // namespace vek::tree
