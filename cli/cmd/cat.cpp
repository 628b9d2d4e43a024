// vek cat: a file as a stored state holds it, byte for byte; uncommitted edits never show.
#include <cerrno>
#include <cstdio>

#include "cli/handlers.hpp"
#include "cli/open_repo.hpp"
#include "cli/path_hint.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

Outcome cat(const Text& path, const OptText& change) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  // Stays unset without a CHANGE, leaving the choice of state to file_content.
  std::optional<std::vector<Hash>> heads;
  if (change) {
    auto resolved = history::resolve_heads(*repo, *change);
    if (!resolved) return std::unexpected(Report::from(resolved.error()));
    heads = std::move(*resolved);
  }
  auto bytes = history::file_content(*repo, path, heads);
  if (!bytes) return std::unexpected(with_root_hint(Report::from(bytes.error()), *repo, path));
  // Empties what stdio still holds, so that the file's bytes are written after it.
  std::fflush(stdout);
  // An empty file skips the write; otherwise a short count is an error.
  if (!bytes->empty() && std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size())
    return std::unexpected(Report::from(Error::from_errno(errno)));
  // Buffered bytes may fail only when flushed, for example on a full disk, so success is claimed
  // after this check.
  if (std::fflush(stdout) != 0) return std::unexpected(Report::from(Error::from_errno(errno)));
  return 0;
}

}  // namespace vek::cli
