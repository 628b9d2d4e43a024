// The scan of this repository's working copy, with its configuration, store and subrepos.
#include "core/repo/repo.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

Result<ScanMap> Repo::scan_working_copy(const std::optional<Manifest>& manifest, const TrackedMap& tracked,
                                        const GraphKeySource& graph_keys, GraphKeyMatch key_match) {
  ScanInputs in;
  in.root = root;
  in.repo_dir = repo_dir;
  in.filter_paths = config.filter_paths;
  in.manifest = manifest ? &*manifest : nullptr;
  in.tracked = &tracked;
  in.graph_keys = graph_keys;
  in.graph_key_match = std::move(key_match);
  in.store_contains = [this](const Hash& h) { return store.reuse(h); };
  in.subrepos = subrepo_services();
  return repo::scan_working_copy(in);
}

}  // namespace vek
