#pragma once
// Writing a checkpoint of a state grown from the working copy's base: commit's checkpoint every
// few changes, built from what the base already holds.
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/deferred.hpp"

namespace vek {
class Repo;
class State;
}  // namespace vek

namespace vek::repo {

// A written payload's file entries as the records loading it for history gives: each graph
// blob's hash or inline graph, nothing pending, ascending by node.
using CheckpointFiles = std::vector<std::pair<NodeId, GraphBase>>;

// Called once every graph of a payload is stored, before the payload itself is written, with
// the files whose graphs were built or encoded for it rather than named again as they were
// (ascending by node).
using GraphsStored = std::function<void(std::span<const NodeId>)>;

// As Repo::write_checkpoint_payload. `base`, when given, holds the same changes as `state` with
// the working copy's base's records: a file whose graph it holds built, or whose whole graph
// was kept for such a record, is encoded from that graph or named with the kept encoding
// instead of being built again. `files`, when given, receives the payload's file entries.
[[nodiscard]] Result<Hash> write_checkpoint_payload(Repo& repo, const State& state, const State* base,
                                                    CheckpointFiles* files = nullptr,
                                                    const GraphsStored& graphs_stored = {});

// Whether `state` (history only) builds no graph the checkpoint whose heads are `cp_heads`
// would not: it holds those heads, and every record it keeps unbuilt starts at that checkpoint
// or later (no edit waiting on it comes from a change the checkpoint holds). Writing from it
// then names and builds what writing from that checkpoint and the changes after it would,
// without reading the checkpoint or those changes.
[[nodiscard]] bool records_start_at(Repo& repo, const State& state, const std::vector<Hash>& cp_heads);

// As Repo::store_checkpoint_object, with `base` as write_checkpoint_payload takes it.
[[nodiscard]] Result<Hash> store_checkpoint_object(Repo& repo, const State& state, const std::vector<Hash>& heads,
                                                   const State* base, CheckpointFiles* files = nullptr,
                                                   const GraphsStored& graphs_stored = {});

}  // namespace vek::repo
