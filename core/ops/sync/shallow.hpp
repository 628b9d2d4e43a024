#pragma once
// Shallow repositories: the first fetch of a clone that starts from the remote's checkpoint and
// holds only the recent levels of history. Deepening is declared with fetch (fetch.hpp).
#include <cstdint>
#include <string_view>

#include "core/error/error.hpp"

namespace vek {
class Repo;
}

namespace vek::sync {

// Fetches the current bookmark of the remote `name`: its checkpoint (which must be of exactly
// the bookmark's heads), then the changes within `depth` levels of its heads, recording the
// boundary below them in `.vek/shallow` and one operation "vek fetch {name} --depth {depth}".
// Returns the number of changes received; 0, with nothing done, when the bookmark has no heads.
// The local bookmark is left for the clone to set.
[[nodiscard]] Result<std::uint64_t> fetch_shallow(Repo& repo, std::string_view name, std::uint32_t depth);

}  // namespace vek::sync
