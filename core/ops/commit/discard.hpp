#pragma once
// Putting working-copy paths and hunks back to the working copy's base.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/error/error.hpp"
#include "core/ops/snapshot/hunks.hpp"

namespace vek {

class Repo;

namespace discard {
// Each changed path equal to or below a named path gets the base's version, or is removed
// when the base lacks it; the number of paths handled.
[[nodiscard]] Result<std::uint64_t> restore_paths(Repo& repo, std::span<const std::string> paths);
// The files the chosen hunks touch are rewritten as the base plus the other hunks.
[[nodiscard]] Result<std::uint64_t> discard_hunks(Repo& repo, std::span<const std::uint32_t> numbers);

// Removes a working-copy path: a directory with everything below it (links not followed, a
// nested repository refused), anything else, a symbolic link included, as itself. Paths
// that leave the working copy, pass through a link or enter a repository directory are left
// alone; failures are ignored.
void remove_path(fs::FileSystem& fs, const std::filesystem::path& root, std::string_view path);
}  // namespace discard

namespace snapshot {
// The numbers of the listed hunks that are not chosen, in list order.
std::vector<std::uint32_t> kept_hunk_numbers(std::span<const Hunk> hunks, std::span<const std::uint32_t> chosen);
}  // namespace snapshot

}  // namespace vek
