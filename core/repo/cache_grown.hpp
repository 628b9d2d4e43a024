#pragma once
// The cached state file written after a command grew the state it loaded by a change of its
// own (a commit): the commands after it then find the state of the new heads as it is, where
// they would otherwise grow the older file by the same change every time.
#include <span>

#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// `state` is a history-only state that `change` (stored as `id`) was just applied to, and
// `heads` its heads. The graphs it built from their records go back to being those records,
// each grown by the change's edits as the stored change holds them (a change read from the
// store keeps the texts of large inserts in blobs), so the file written is the one a load
// growing the older file by `id` would write. Nothing is written when that cannot be told: a
// full state, a graph not built from its record, or a record the change edits that no longer
// shows how it was before. `state` is left without graphs: call it once nothing needs them.
void write_state_cache_grown(Repo& repo, State& state, const Hash& id, const Change& change,
                             std::span<const Hash> heads);

}  // namespace vek::repo
