#pragma once
// The workspace's cached state file (`Repo::state_index_path`) as a starting point for loading
// the state of a list of heads.
#include <optional>
#include <span>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
class Store;
}

namespace vek::repo {

struct CachedState {
  State state;
  bool exact = false;  // the file was written for these heads; else changes were added to it
};

// The cache file's state and the heads it was written for (sorted).
struct CachedFile {
  State state;
  std::vector<Hash> heads;
};

// None when the file is missing, fails its check or does not decode.
[[nodiscard]] std::optional<CachedFile> read_cached_file(Repo& repo);
// `cached_state` from a file already read.
[[nodiscard]] Result<std::optional<CachedState>> cached_state_from(Repo& repo, CachedFile file,
                                                                   std::span<const Hash> heads);

// The file's state grown by the changes above it (each after its dependencies) to the state of
// `heads`, when it is part of that state; none otherwise, with `cache` left as it was.
[[nodiscard]] Result<std::optional<State>> grow_cached_file(Store& store, CachedFile& cache,
                                                           std::span<const Hash> heads);

// The cached state when it is the state of `heads`, or part of it: the changes above it are
// then read and applied, as on top of a checkpoint. None when the file is missing, fails its
// check or does not decode, or holds a change the wanted state lacks. Reading a change fails
// with the store's error.
[[nodiscard]] Result<std::optional<CachedState>> cached_state(Repo& repo, std::span<const Hash> heads);

}  // namespace vek::repo
