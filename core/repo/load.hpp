#pragma once
// Loading the state a list of heads forms: every command that needs one comes here, and says
// with a few options where it may start from.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/flat/index.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
}

namespace vek::repo {

// How a history-only load uses the workspace's cached state file (`Repo::state_index_path`).
enum class CacheUse : std::uint8_t {
  Skip,  // not read
  // Its state when written for the heads, or grown by the changes above it. Not read for no
  // heads: there is nothing to start from.
  Read,
  // As Read, or also taken down to heads below it; and, unless it was written for these heads,
  // written anew for them (a failure to write it is ignored: the file is only a cache).
  Refresh,
};

// Change bodies as the store gives them (checked against their names), by change.
using ChangeBodies = HashMap<Hash, Bytes>;
// What a load keeps of the bodies it read at most: a first change of a large tree holds every
// file's lines, and only a few of them are read again.
inline constexpr std::size_t kKeptBodiesBytes = std::size_t{4} << 20;

struct LoadOptions {
  bool history_only = true;         // else a full state, every file graph built
  CacheUse cache = CacheUse::Skip;  // history-only loads only; a full one never reads it
  bool checkpoint = true;           // start from a checkpoint contained in the state
  // Refresh only: false leaves the file as it is, for a caller that writes it for later heads
  // (a commit, for the heads it makes): written now, it would be written twice.
  bool write_cache = true;
  // When given: set to the heads of `heads` within the loaded state (sorted) where the load
  // learns them without asking the state, as a cache file written for them names them; else
  // left empty, and the caller asks `State::heads_of`.
  std::vector<Hash>* heads_of = nullptr;
  // When given: every change `heads` reach, as the caller learned them (a cached state that
  // held them). A checkpoint with a head outside them cannot serve, and is passed over before
  // its payload is read.
  const HashSet<Hash>* reached = nullptr;
  // When given: the bodies of the changes a history-only load reads one by one (from no cached
  // state and no checkpoint) are moved here as they are decoded, up to kKeptBodiesBytes in all,
  // for a caller that reads their texts next: those changes are then not read a second time.
  ChangeBodies* bodies = nullptr;
};

// The state of `heads`: from the cached state file or a checkpoint when the options allow and
// one serves, else every change read and added to an empty state; then every dependency is
// checked present.
[[nodiscard]] Result<State> load_state(Repo& repo, const std::vector<Hash>& heads, const LoadOptions& options = {});
// The workspace's cached state file written anew for `heads` from their history-only state
// (nothing is written for a state with graphs loaded).
void write_state_cache(Repo& repo, const State& state, std::span<const Hash> heads);
// The same with the state's encoding already made (flat::write_index_pieces of `state`).
void write_state_cache(Repo& repo, const State& state, std::span<const Hash> heads, const flat::IndexPieces& body);

// The checkpoint start alone: the state of `heads` from the first checkpoint contained in it
// (the current bookmark's, then the others in directory order) plus the changes after it;
// none when none serves. `likely`, when given, holds the changes of `heads`: those of them the
// checkpoint lacks are read side by side before the walk below it (history-only loads).
// `reached`, when given, holds every change of `heads` (`LoadOptions::reached`).
[[nodiscard]] Result<std::optional<State>> checkpoint_state(Repo& repo, const std::vector<Hash>& heads,
                                                            bool history_only, const State* likely = nullptr,
                                                            const HashSet<Hash>* reached = nullptr);

// The listed changes and all they depend on read into `state` (history-only states read them
// without their texts), then every dependency checked present.
// With `bodies`, history-only reads keep what they read there (`LoadOptions::bodies`).
[[nodiscard]] Result<State> add_changes(Repo& repo, State state, std::span<const Hash> hashes,
                                        ChangeBodies* bodies = nullptr);

}  // namespace vek::repo
