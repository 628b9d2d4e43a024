#pragma once
// The state a clone checks out, built before the checkout and left in the workspace's cached
// state file, where the checkout reads it in place.
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

// The history-only state of `heads` built from the store (each change read and added as it is
// read) and written to the workspace's cached state file for `heads`; then the state and what
// building it took are let go. The checkout that follows reads the state from the file, keeping
// its file records there, instead of building it again beside the texts it renders: on a long
// history it otherwise grew its state from an empty cached one, every change read first and
// all held at once.
[[nodiscard]] Result<void> write_clone_state(Repo& repo, const std::vector<Hash>& heads);

}  // namespace vek::sync
