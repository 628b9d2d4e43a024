// The scan of this repository's working copy, with its configuration, store and subrepos.
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

// The result borrows from its arguments: `manifest` points into the caller's optional (null when
// that is empty) and the store callback refers to `repo`, so both must outlive the scan. Tracked
// paths and the graph key pass are left for the caller to set.
ScanInputs snapshot::scan_inputs(Repo& repo, const std::optional<ScanManifest>& manifest, bool leave_new_unread) {
  ScanInputs in;
  in.root = repo.root;
  in.repo_dir = repo.repo_dir;
  in.fs = &repo.file_system();
  in.filter_paths = repo.config.filter_paths;
  in.manifest = manifest ? &*manifest : nullptr;
  in.store_contains = [&repo](const Hash& h) { return repo.store.reuse(h); };
  in.subrepos = subrepo::subrepo_services();
  in.leave_new_unread = leave_new_unread;
  return in;
}

Result<ScanMap> snapshot::scan_working_copy(Repo& repo, const std::optional<ScanManifest>& manifest,
                                            const TrackedMap& tracked, GraphKeyPass graph_keys) {
  ScanInputs in = scan_inputs(repo, manifest, false);
  // Borrowed as well, which is enough here because the scan finishes before this call returns.
  in.tracked = &tracked;
  in.graph_key_pass = std::move(graph_keys);
  return repo::scan_working_copy(in);
}

}  // namespace vek
