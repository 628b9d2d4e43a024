// vek diff: the working copy against its base, or one change against the state of its
// dependencies; text for people or one JSON document.
#include <iostream>

#include "cli/handlers.hpp"
#include "cli/json.hpp"
#include "cli/open_repo.hpp"
#include "cli/ui/escape.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/shallow.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "core/util/utf8.hpp"
#include "core/ops/history/history.hpp"

namespace vek::cli {

namespace {

std::string diff_files_json(const std::vector<snapshot::FileDiff>& files) {
  return json_array_of(files, [](const snapshot::FileDiff& f) {
    std::vector<std::string> hunks;
    hunks.reserve(f.hunks.size());
    for (const snapshot::DiffHunk& h : f.hunks) {
      std::vector<std::string> removed;
      removed.reserve(h.removed.size());
      for (const snapshot::RemovedLine& r : h.removed) removed.push_back(hunk_line_json(r.line, r.text));
      hunks.push_back(hunk_range_json(h.base_line, h.added, removed));
    }
    return diff_file_json(f.path, f.kind, f.kind == "renamed" ? std::optional<std::string>(f.from) : std::nullopt,
                          hunks);
  });
}

}  // namespace

Outcome diff(const OptText& change, bool json) {
  auto repo = open_repo();
  if (!repo) return std::unexpected(std::move(repo.error()));
  std::optional<Hash> hash;
  // What a shallow clone left on its remote is told as that, not as a missing object.
  auto failed = [&](const Error& e) {
    return std::unexpected(Report::from(hash ? repo::beyond_boundary(*repo, *hash, e) : e));
  };
  // The cached state file serves the change's lookup and its diff in turn: read and checked once.
  repo::KeepCacheFile keep_cache(*repo);
  // The working copy's diff walks it first: the file is checked meanwhile.
  std::optional<repo::CacheFileAhead> ahead;
  if (!change) ahead.emplace(*repo);
  if (change) {
    auto resolved = history::resolve_change(*repo, *change);
    if (!resolved) return failed(resolved.error());
    hash = *resolved;
  }
  if (json) {
    auto files = history::diff(*repo, hash);
    if (!files) return failed(files.error());
    std::cout << json_object({{"change", json_opt_hash(hash)}, {"files", diff_files_json(*files)}}) << "\n";
    return 0;
  }
  auto text = history::diff_text(*repo, hash);
  if (!text) return failed(text.error());
  std::cout << ui::escape_controls(utf8::lossy(*text));
  return 0;
}

}  // namespace vek::cli
