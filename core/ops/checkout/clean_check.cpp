#include "core/ops/checkout/clean_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/worktree/beneath.hpp"
#include "core/ops/subrepo/subrepo.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/dirty.hpp"
#include "core/worktree/working_tree.hpp"
#include "core/timings/timings.hpp"
#include "core/util/utf8.hpp"

namespace vek::checkout {

namespace {

bool is_executable(const struct ::stat& st) { return (st.st_mode & 0111) != 0; }

// The walk of check_clean: true when something differs from the manifest. `all_walked`: every
// recorded path was met by the walk (and so compared, links by their targets).
bool walk_differs(Repo& repo, const Manifest& manifest, bool& all_walked) {
  const ManifestEntries& entries = manifest.entries();
  const auto& filter = repo.config.filter_paths;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> seen{0};
  repo::NestedRepositories nested;
  repo::WalkSettings settings{repo.root,
                              [&](const repo::WalkEntry& e) { return repo::skip_nested_repositories(nested, e); }};
  settings.fs = &repo.file_system();
  const unsigned threads = dirty::check_threads(entries.size(), 0, 0);
  repo::walk_parallel(settings, [&](const repo::WalkEvent& event) {
    return dirty::check_walked_entry(repo.file_system(), stop, filter, entries, seen, event);
  }, threads);
  if (stop.load()) return true;
  all_walked = seen.load() == entries.size();
  if (all_walked) return false;

  // Some recorded path was not walked: deleted, ignored or outside the filter.
  repo::Beneath beneath(repo.file_system(), repo.root);
  for (const auto& [path, m] : entries) {
    struct ::stat st;
    if (!beneath.lstat(path, st)) return true;
    // A link by its target, as the quick status and the walk compare one.
    if (S_ISLNK(st.st_mode)) {
      if (!dirty::link_digest_matches(beneath.read_link(path), m.digest)) return true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return true;
    if (static_cast<std::uint64_t>(st.st_size) != m.size || is_executable(st) != m.executable) return true;
    if (manifest::mtime_ns(st) != m.mtime_ns && !dirty::content_digest_matches(beneath.digest(path), m.digest))
      return true;
  }
  return false;
}

}  // namespace

bool left_unproven(const ManifestEntry& entry, u128 written) { return !(entry.mtime_ns + kRacyWindowNs < written); }

bool unproven_differs(const repo::Beneath& beneath, std::string_view path, const ManifestEntry& entry) {
  struct ::stat st;
  if (!beneath.lstat(path, st)) return true;
  if (S_ISLNK(st.st_mode)) return !dirty::link_digest_matches(beneath.read_link(path), entry.digest);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size ||
      is_executable(st) != entry.executable)
    return true;
  return !dirty::content_digest_matches(beneath.digest(path), entry.digest);
}

Result<CleanCheck> check_clean(Repo& repo, const Manifest& manifest) {
  auto phase = timings::start("checkout: check the working copy");
  CleanCheck out;
  // Taken before any file is looked at: a file changed after this has a later time. A
  // written time beyond it (a clock set back, or an unreadable time) is not kept.
  out.written = std::min(manifest.written(), manifest::now_ns());
  if (manifest.uncommitted) return out;
  // Subrepos are never judged from the manifest; nor is a tree whose ".vekmodules" cannot be
  // looked at.
  if (auto st = repo.file_system().stat(repo.root / subrepo::kVekmodules); st || !st.error().not_found()) return out;
  out.clean = !walk_differs(repo, manifest, out.all_walked);
  return out;
}

}  // namespace vek::checkout
