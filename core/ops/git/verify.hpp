#pragma once
// Verify an import from Git: every commit of the branch is rebuilt from the changes that carry
// it and its ancestors, and its files are compared byte for byte with the commit's tree.
// Only reads: no operation, no bookmark, nothing written to Git.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"

namespace vek {

class Repo;

struct GitVerifyReport {
  std::vector<std::pair<std::string, std::string>> differences;  // (commit id, message), in order found
  std::uint64_t commits = 0;   // commits taken from the log
  std::uint64_t followed = 0;  // commits followed but not compared (older than the last N)
  std::uint64_t files = 0;     // Git entries compared
};

namespace git {

// The run stops once this many differences are recorded.
inline constexpr std::size_t kMaxDifferences = 50;

[[nodiscard]] Result<GitVerifyReport> git_verify(Repo& repo, const std::filesystem::path& dir, std::string_view branch,
                                                 std::optional<std::uint64_t> last);

// The first difference of two texts, line by line: "line {}: has {}, Git has {} ({} lines, Git has {})".
std::string compare_lines(std::string_view ours, std::string_view theirs);

}  // namespace git
}  // namespace vek
