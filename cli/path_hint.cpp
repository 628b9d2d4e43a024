/*
 * Adds a hint to a failure report when the typed path exists from the current directory; a file
 * system error on the way returns the report as it came.
 */
#include "cli/path_hint.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace vek::cli {

Report with_root_hint(Report report, const Repo& repo, std::string_view typed) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const stdfs::path here = stdfs::current_path(ec);
  if (ec || typed.empty()) return report;
  // Links and dots are resolved here, so "./a" typed in ROOT/sub becomes ROOT/sub/a and is shown
  // as sub/a.
  const stdfs::path found = stdfs::weakly_canonical(here / stdfs::path(std::string(typed)), ec);
  if (ec || !stdfs::exists(stdfs::symlink_status(found, ec))) return report;
  const stdfs::path root = stdfs::canonical(repo.root, ec);
  if (ec) return report;
  const stdfs::path rel = found.lexically_relative(root);
  // The root itself is "." and a path outside it starts with ".."; neither has a root-relative
  // form to suggest.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return report;
  const std::string shown = rel.generic_string();
  if (shown == typed) return report;
  std::string& last = report.causes.empty() ? report.message : report.causes.back();
  last += " (paths are relative to the repository root: " + shown + ")";
  return report;
}

}  // namespace vek::cli
