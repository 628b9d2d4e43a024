#pragma once
// Reading a few nodes' entries from a state index's tree tables in place, handing back the
// pages read on the way.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/tree/tree_graph.hpp"

namespace vek::tree {

// `index_entries_within`, giving each stretch of `block` it has read and will not read again to
// `done_with` as it goes (a large tree's tables are read once from end to end, and the pages
// behind need not stay resident). An empty `done_with` keeps everything.
[[nodiscard]] std::optional<TreeEntries> index_entries_within(ByteView block,
                                                              const std::function<bool(const Hash&)>& within,
                                                              std::span<const NodeId> nodes,
                                                              const std::function<void(ByteView)>& done_with);

// A placement record of a state index's tree tables: where it puts its node.
struct StoredPlacement {
  OpId op;
  NodeId node{};
  NodeId parent{};
  std::string name;
};
// The placement records of `ops` found in the tables block in one walk of its placements, which
// reads nothing but each record's op id and length; an op without a record is left out. None
// when the bytes do not hold the tables' sections as they are written. `done_with` as above.
[[nodiscard]] std::optional<std::vector<StoredPlacement>> index_placements_of(
    ByteView block, std::span<const OpId> ops, const std::function<void(ByteView)>& done_with = {});

}  // namespace vek::tree
