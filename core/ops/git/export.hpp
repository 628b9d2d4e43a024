#pragma once
// Export to Git: every state the current bookmark had, oldest first, becomes one Git commit
// written by `git fast-import`, tags become Git tags, and the branch is set to the last state.
// Incremental: the states Git already has only serve as parents.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace vek {

class Repo;

struct GitExportSummary {
  std::string branch;
  std::uint64_t exported = 0;          // commits written by this run: states and tag commits
  std::uint64_t already_exported = 0;  // bookmark states met on the log that Git already had
  std::uint64_t skipped_pins = 0;      // subrepo entries left out: pins of this system's repositories
  std::uint64_t heads = 0;             // heads of the current bookmark's state at the start
};

namespace git {

// Exports the current bookmark to DEST as BRANCH. DEST is created as a bare repository when it
// is missing or an empty directory; anything else that is not a Git repository is refused, and
// so is a branch or tag there whose commit this repository did not write. A state imported from
// Git is written as the Git commit it came from; when DEST lacks that commit and SOURCE (a
// remote as git takes it) is given, the commit is fetched from SOURCE first.
[[nodiscard]] Result<GitExportSummary> export_to_git(Repo& repo, const std::filesystem::path& dest,
                                                     std::string_view branch, std::string_view source = {});
// The same, with the branch named like the current bookmark.
[[nodiscard]] Result<GitExportSummary> git_export(Repo& repo, const std::filesystem::path& dest);

}  // namespace git
}  // namespace vek
