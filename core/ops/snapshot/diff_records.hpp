#pragma once
// One record per file a change touches: what happened to it and its line-numbered hunks, for
// the machine-readable diff.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/graph/seeded_hash.hpp"
#include "core/objects/types.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/state/state.hpp"
#include "core/tree/tree_view.hpp"

namespace vek::snapshot {

struct RemovedLine {
  std::uint32_t line = 0;  // 0 when the base does not hold the line
  std::string text;
  bool operator==(const RemovedLine&) const = default;
};

struct DiffHunk {
  std::uint32_t base_line = 0;
  std::vector<std::string> added;  // as UTF-8, bad bytes replaced
  std::vector<RemovedLine> removed;
  bool operator==(const DiffHunk&) const = default;
};

struct FileDiff {
  std::string path;  // or the node form
  std::string kind;  // "added", "removed", "renamed", "mode", "modified", "replaced"
  std::string from;  // the old path of a rename, else empty
  std::vector<DiffHunk> hunks;
  bool operator==(const FileDiff&) const = default;
};

// Line numbers from 1 of every line of the node's graph in the state's order, all sides of
// conflicts included; empty when the state has not built the node's graph.
using LineNumbers = std::unordered_map<AtomId, std::uint32_t, SeededHash<AtomId>>;
LineNumbers line_numbers(const State& state, const NodeId& node);

// A new record for a node, its path from the view or the change's creates.
FileDiff file_record(const NodeId& node, std::string kind, const EntriesByNode& entries,
                     const CreatedNodeMap& created);

// The records in the order their nodes are first met.
std::vector<FileDiff> render_diff(const Change& change, const State& state, const TreeEntries& view);

// The same from the built graph of each node (none: no graph) and the ancestry of the state the
// change applies to, for callers that build only the graphs of the files the change edits.
using GraphOf = std::function<const FileGraph*(const NodeId& node)>;
std::vector<FileDiff> render_diff(const Change& change, const GraphOf& graph_of, const AncestryOracle& ancestry,
                                  const TreeEntries& view);
// The records without their hunks: each file's path, kind and old path, which the change and
// the view tell alone, so no graph is read (a listing of the files a change touches).
std::vector<FileDiff> file_records(const Change& change, const TreeEntries& view);
// Both with the views that stand in for the graphs of nodes without one (snapshot_reading).
std::vector<FileDiff> render_diff(const Change& change, const State& state, const TreeEntries& view,
                                  const BaseViews& views);
std::vector<FileDiff> render_diff(const Change& change, const GraphOf& graph_of, const AncestryOracle& ancestry,
                                  const TreeEntries& view, const BaseViews& views);

}  // namespace vek::snapshot
