#pragma once
// The cached state file written after a command grew the state it loaded by a change of its
// own (a commit): the commands after it then find the state of the new heads as it is, where
// they would otherwise grow the older file by the same change every time.
#include <optional>
#include <span>

#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/objects/types.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// `state` is a history-only state that `change` (stored as `id`) was just applied to, and
// `heads` its heads. The graphs it built from their records go back to being those records, and
// the records of the files the change edits are made again from the change as stored (records
// name every insert's text where the store holds it), so the file written is the one a load
// growing the older file by `id` would write. Nothing is written when that cannot be told: a
// full state, a graph not built from its record, or an edited record that no longer shows how
// it was before. `texts` holds where each insert of the stored change finds its lines, in edit
// order (`objects::insert_text_refs`). The state is spent: it may be left without graphs or
// half made again.
void write_state_cache_grown(Repo& repo, State& state, const Hash& id, const Change& change,
                             std::span<const TextRef> texts, std::span<const Hash> heads);
// The same in two steps: the file's body made here (the state spent alike; none when nothing
// would be written), then written by write_state_cache for `heads`. The body touches no file, so
// it can be made while the operation that names the heads is still being recorded.
std::optional<flat::IndexPieces> state_cache_grown_body(State& state, const Hash& id, const Change& change,
                                                       std::span<const TextRef> texts);

}  // namespace vek::repo
