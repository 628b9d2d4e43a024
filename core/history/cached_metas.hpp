#pragma once
// The change records of the workspace's cached state file, for history walks: a change's
// record never changes, so whatever the file was written for, the records it holds are true.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/state/state.hpp"

namespace vek::history {

// The state of the cache file holding only its change records; none when the file is
// missing, fails its check or does not decode.
std::optional<State> cached_change_records(const std::filesystem::path& index_path);

}  // namespace vek::history
