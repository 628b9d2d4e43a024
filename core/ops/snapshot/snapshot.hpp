#pragma once
// The snapshot: the files of a workspace recorded as its working-copy change.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/objects/types.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/ops/snapshot/path_change.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/store/staged_file.hpp"
#include "core/worktree/manifest.hpp"
#include "core/worktree/scan.hpp"

namespace vek {

class Repo;

struct WorkingCopySnapshot {
  Change change;                          // the new working-copy change
  snapshot::RenderedBase rendered;        // the base as files
  std::vector<PathChange> path_changes;   // sorted by path
  std::vector<Hash> extra_deps;
  State base;                             // with the file graphs the render loaded
  Hash hash{};
  bool changed = false;                   // the hash differs from the previous one
  std::uint8_t touches_conflict = 0;
  // Base files read from their kept views rather than built (snapshot_reading only): `base`
  // has no graph of these.
  snapshot::BaseViews views;
};

// The working-copy change with its hunk listing (snapshot::working_copy_hunks).
using WorkingCopyHunks = std::pair<WorkingCopySnapshot, std::vector<snapshot::Hunk>>;

namespace snapshot {

class PathKeys;  // core/ops/snapshot/graph_keys.hpp

// Tree ops and edits from which a change is large enough that the memory its making freed is
// handed back to the system (util::give_back_freed_memory) rather than kept.
inline constexpr std::size_t kLargeChangeItems = 4096;

// Records the files as this workspace's working-copy change, under the working-copy lock;
// when its hash changed, an operation "<op_name> (snapshot)" is recorded. With `selective`
// only the files the scan could not prove unchanged are loaded and rendered.
[[nodiscard]] Result<WorkingCopySnapshot> snapshot(Repo& repo, std::string_view op_name, bool selective);
[[nodiscard]] Result<WorkingCopySnapshot> snapshot_for(Repo& repo, std::string_view op_name);
// snapshot_for for commands that only read the result (status, diff): base files whose views
// are kept are read from them and their graphs left unbuilt, and the graphs it builds are kept
// as views. The change recorded is the same.
[[nodiscard]] Result<WorkingCopySnapshot> snapshot_reading(Repo& repo, std::string_view op_name);
// snapshot_for whose base files come from their kept views and renderings where they can, as
// snapshot_reading's do (`views` lists them), for a command that compares the rendered base
// but no graph: the rendered base is whole, as snapshot_for's is.
[[nodiscard]] Result<WorkingCopySnapshot> snapshot_viewed(Repo& repo, std::string_view op_name);

// The base entries a scan found clean, one mark per entry in path order, and the file nodes whose
// graphs a render of the others needs. A tree with problems may hold one node at several paths:
// with `tree_problems`, a clean path's node is skipped wherever it is, as a render by node would.
// `rest` lists, in path order, the entries a render skipping the marked ones still makes: every
// entry but the marked plain text files. Given `narrowed`, the same walk tells it every path,
// for a narrowed build over these entries and this scan as it stands.
struct CleanSkip {
  std::vector<char> skip;
  std::vector<NodeId> nodes;
  std::vector<const TreeEntries::value_type*> rest;
};
CleanSkip clean_skip(const TreeEntries& entries, const ScanMap& scan, bool tree_problems,
                     NarrowedPaths* narrowed = nullptr);
[[nodiscard]] Result<WorkingCopySnapshot> snapshot_plain(Repo& repo, std::string_view op_name);
// A selective snapshot for a commit: files new to the manifest are read a batch at a time and
// the large texts of its inserts stored as they are made, so that the change holds their
// references (Edit::stored_text) rather than their lines. The change recorded is the same.
// The cached state file is not written for the base: the commit writes it for its new heads.
// A whole tree's small inserts may come packed (Edit::packed): the caller gives them their
// lines back (objects::unpack_inserts) before anything but the change's writer reads them.
[[nodiscard]] Result<WorkingCopySnapshot> snapshot_storing(Repo& repo, std::string_view op_name);
// A selective snapshot named "vek commit", then the change's numbered hunks.
[[nodiscard]] Result<WorkingCopyHunks> working_copy_hunks(Repo& repo);

// The working copy as a scan map (repo_scan.cpp): contents are read only where the manifest
// cannot vouch for a file; `tracked` and `graph_keys` describe the base state
// (repo::tracked_view and repo::graph_key_pass build them).
[[nodiscard]] Result<ScanMap> scan_working_copy(Repo& repo, const std::optional<ScanManifest>& manifest,
                                                const TrackedMap& tracked, GraphKeyPass graph_keys = {});
// The inputs of that scan with the base's parts (tracked paths, graph keys) left unset.
ScanInputs scan_inputs(Repo& repo, const std::optional<ScanManifest>& manifest, bool leave_new_unread);
// From this many files in the manifest, the snapshot walks the working copy beside reading its
// base; on smaller trees the second thread cost more than it saved, unless the base is long to
// read: a cached state file of this many bytes (a long imported history's) takes as long as
// the walk of some ten thousand files.
inline constexpr std::size_t kWalkBesideBaseFiles = 20000;
inline constexpr std::uint64_t kWalkBesideBaseBytes = std::uint64_t{8} << 20;
// From this many scanned entries on, a manifest the scan shows stale is written beside the render.
inline constexpr std::size_t kEarlyManifestEntries = 20000;
// True when the working copy certainly still matches the manifest, so that status, log
// and checkout may skip the snapshot (quick_status.cpp).
[[nodiscard]] Result<bool> manifest_status(Repo& repo);
// The same test for a command that needs only to know that nothing is uncommitted, not what
// the conflicts are: a conflicted working copy whose files are still as the checkout wrote
// them passes too, since a snapshot of it would record nothing.
[[nodiscard]] Result<bool> files_unchanged(Repo& repo);
// Moves the written time of the manifest `verified` was read from to `checked_at`, when its
// racy entries were just compared by content and the clock is past their window; then calls
// `while_locked`, still under the working-copy lock (best effort, see quick_status.cpp).
void settle_racy_entries(Repo& repo, const Manifest& verified, u128 checked_at,
                         const std::function<void()>& while_locked = {});
// Records the present times of files the quick status found unchanged by content though
// their times moved, and moves the written time to `checked_at`; then calls `while_locked`
// as settle_racy_entries does (best effort, see quick_status.cpp).
void record_new_times(Repo& repo, u128 checked_at, std::span<const std::pair<std::string, u128>> times,
                      const std::function<void()>& while_locked = {});
// After a whole commit: the manifest says uncommitted 0 and the given conflicted flag, and
// the named paths carry their new graph keys; the written time is kept. Without a readable
// manifest the working copy is scanned and a new one written.
[[nodiscard]] Result<void> refresh_manifest(Repo& repo, bool conflicted,
                                            const std::unordered_map<std::string, std::string>& graph_keys);
// The same with a commit's keys (a braced list names the map above).
[[nodiscard]] Result<void> refresh_manifest_keys(Repo& repo, bool conflicted, const PathKeys& graph_keys);
// refresh_manifest in two steps, for a caller with other files to make durable first: the new
// manifest written and synced under a temporary name, none when the manifest cannot be read;
// then put in place, or, for none, the working copy scanned and a new one written.
[[nodiscard]] Result<std::optional<store::StagedFile>> stage_refreshed_manifest(
    Repo& repo, bool conflicted, const std::unordered_map<std::string, std::string>& graph_keys);
[[nodiscard]] Result<std::optional<store::StagedFile>> stage_refreshed_manifest(Repo& repo, bool conflicted,
                                                                              const PathKeys& graph_keys);
// Both take the keys as (path, 64 hex digits) views in the end.
using KeyViews = std::span<const std::pair<std::string_view, std::string_view>>;
[[nodiscard]] Result<std::optional<store::StagedFile>> stage_refreshed_manifest(Repo& repo, bool conflicted,
                                                                              KeyViews graph_keys);
[[nodiscard]] Result<void> place_refreshed_manifest(Repo& repo, bool conflicted, std::optional<store::StagedFile> staged);

}  // namespace snapshot

}  // namespace vek
