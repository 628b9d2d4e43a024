#pragma once
// Import from Git: every commit of a branch that this repository does not know yet becomes one
// change on the current bookmark, built against the state its first parent left (merges add
// what their other parents brought). One operation records the new heads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace vek {

class Repo;

struct GitImportSummary {
  std::uint64_t commits = 0;  // commits imported
  std::uint64_t merges = 0;   // of them, commits with two or more parents
  std::uint64_t pins = 0;     // gitlink entries that became subrepo pins
  std::uint64_t heads = 0;    // heads of the bookmark afterwards
  bool checked_out = false;   // the working copy was moved to the new heads
};

namespace git {

// Into an empty bookmark only: "git import needs an empty bookmark; import into a fresh repository".
[[nodiscard]] Result<GitImportSummary> git_import_checked(Repo& repo, const std::filesystem::path& dir,
                                                          std::string_view rev);
// Imports onto the current bookmark, whatever it holds, under the operation description `desc`.
[[nodiscard]] Result<GitImportSummary> git_import_in_transaction(Repo& repo, const std::filesystem::path& dir,
                                                                 std::string_view rev, std::string_view desc);

// The message of an imported change: the Git message, an empty line and the two trailers.
std::string import_message(std::string_view body, std::string_view sha, std::string_view author);
// The wall time of an author time in seconds; none when it does not fit 64 bits.
std::optional<std::uint64_t> import_wall_ms(std::uint64_t seconds);

}  // namespace git
}  // namespace vek
