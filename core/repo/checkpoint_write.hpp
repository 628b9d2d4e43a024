#pragma once
// Writing a checkpoint of a state grown from the working copy's base: commit's checkpoint every
// few changes, built from what the base already holds.
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"

namespace vek {
class Repo;
class State;
}  // namespace vek

namespace vek::repo {

// As Repo::write_checkpoint_payload. `base`, when given, holds the same changes as `state` with
// the working copy's base's records: a file whose graph it holds built, or whose whole graph
// was kept for such a record, is encoded from that graph or named with the kept encoding
// instead of being built again.
[[nodiscard]] Result<Hash> write_checkpoint_payload(Repo& repo, const State& state, const State* base);

// As Repo::store_checkpoint_object, with `base` as write_checkpoint_payload takes it.
[[nodiscard]] Result<Hash> store_checkpoint_object(Repo& repo, const State& state, const std::vector<Hash>& heads,
                                                   const State* base);

}  // namespace vek::repo
