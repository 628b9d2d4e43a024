#pragma once
// Fetch from and push to a Git remote through a bare mirror of it under `.vek/git/`: git moves
// commits between the mirror and the remote, the import and the export work on the mirror.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/ops/git/export.hpp"
#include "core/ops/git/import.hpp"

namespace vek {

class Repo;

namespace git {

// A URL as it may be shown or recorded: any user name and password taken out.
std::string shown_url(std::string_view url);

enum class BranchFetch : std::uint8_t { Fetched, Absent };
// Moves the mirror's branch to the remote's. Absent when the remote was listed and does not
// have the branch; a remote that cannot be reached is an error, never taken as having nothing.
[[nodiscard]] Result<BranchFetch> fetch_branch(const std::filesystem::path& mirror, std::string_view url,
                                               std::string_view branch);

[[nodiscard]] Result<GitImportSummary> git_fetch(Repo& repo, std::string_view url, std::string_view branch);
[[nodiscard]] Result<GitExportSummary> git_push(Repo& repo, std::string_view url, std::string_view branch);

}  // namespace git
}  // namespace vek
