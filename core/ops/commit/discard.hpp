#pragma once
// Putting working-copy paths and hunks back to the working copy's base (Repo::restore_paths
// and Repo::discard_hunks are members of Repo).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/ops/snapshot/hunks.hpp"

namespace vek {

namespace discard {
// Removes a working-copy path: a directory with everything below it (links not followed, a
// nested repository refused), anything else, a symbolic link included, as itself. Paths
// that leave the working copy, pass through a link or enter a repository directory are left
// alone; failures are ignored.
void remove_path(const std::filesystem::path& root, std::string_view path);
}  // namespace discard

namespace snapshot {
// The numbers of the listed hunks that are not chosen, in list order.
std::vector<std::uint32_t> kept_hunk_numbers(std::span<const Hunk> hunks, std::span<const std::uint32_t> chosen);
}  // namespace snapshot

}  // namespace vek
