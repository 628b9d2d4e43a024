#pragma once
// The workspace's cached state file as the state of a list of heads, for the history queries
// that ask about the working copy's base or what lies below it: reading it is far cheaper than
// a checkpoint and the changes recorded since.
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/error/error.hpp"
#include "core/hash/hash.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/state.hpp"

namespace vek {
class Repo;
namespace history {

// The heads the file was written for (sorted), read without the body; none when the file is
// missing or too short. With `expected`, also none unless the file lists that many.
std::optional<std::vector<Hash>> cached_heads(const std::filesystem::path& index_path,
                                              std::optional<std::size_t> expected = std::nullopt);

// The history-only state of `heads` from the cached state file: as written when written for
// them, or grown by the changes above it when it is part of their state; none otherwise
// (missing, failing its check, or holding a change the state of `heads` lacks).
[[nodiscard]] Result<std::optional<State>> cached_heads_state(Repo& repo, std::span<const Hash> heads);

// The cached state file's state as it was written, and the heads it was written for (sorted);
// none when missing or failing its check.
using CachedFileState = repo::CachedFile;
[[nodiscard]] Result<std::optional<CachedFileState>> cached_file_state(Repo& repo);

// The file's state grown by the changes above it to the state of `heads`, when it is part of
// that state; none otherwise (`file` is then left as it was).
[[nodiscard]] Result<std::optional<State>> grow_cached(Repo& repo, CachedFileState& file, std::span<const Hash> heads);

}  // namespace history
}  // namespace vek
