#pragma once
// The snapshot record: a small file beside the manifest that keeps what the last snapshot
// found (the working-copy change it recorded and the changed paths), so that status and
// commit can answer without snapshotting again while the files still match the manifest.
// A snapshot of a base with conflicted files (and no tree problems) is recorded too, with
// those files' paths, for status and log alone: every other caller meets a full snapshot.
// It is a cache: anything missing, damaged or not matching only means a full snapshot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/objects/types.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/worktree/scanned_entry.hpp"
#include "core/ops/snapshot/base_views.hpp"
#include "core/ops/snapshot/path_change.hpp"

namespace vek {

class Repo;

namespace snapshot_record {

struct Record {
  Hash working_copy{};             // the working-copy change the snapshot recorded
  u128 manifest_mtime_ns = 0;      // the manifest file it left, by time, size and inode
  std::uint64_t manifest_size = 0;
  std::uint64_t manifest_inode = 0;
  u128 manifest_written = 0;       // and by its "# written=" time
  Hash settings{};                 // the configuration the snapshot depended on
  bool touches_conflict = false;
  // The base's conflicted files, in path order, as status lists them; empty for a base
  // without conflicts.
  std::vector<std::string> conflicted_paths;
  std::vector<PathChange> path_changes;
  bool operator==(const Record&) const = default;
};

// The file's bytes, ending in a checksum of everything before it.
std::string encode(const Record& record);
// None for anything but exactly what `encode` writes.
std::optional<Record> decode(std::string_view text);

// The configuration a snapshot's result depends on, as one hash.
Hash settings_of(const Repo& repo);

// What the snapshot found, for `save`.
struct Found {
  std::string_view op_name;  // the calling command's
  const Hash& working_copy;
  const std::vector<PathChange>& path_changes;
  bool conflicted = false;  // the rendered base has conflicts
  bool touches_conflict = false;
  bool extra_deps = false;  // the builder asked for further dependencies
  bool tree_problems = false;  // the rendered base has tree problems
  std::vector<std::string> conflicted_paths = {};  // the conflicted files of the rendered base
};

// Called by the snapshot once it has recorded the working-copy change and written the
// manifest (which then describes exactly the files the scan saw), under the working-copy lock;
// nothing is recorded for a base with tree problems. Best effort: a failure leaves the old
// record, which names another change or manifest, or none; `prove` rejects both.
void save(Repo& repo, const Found& found);

// The recorded snapshot, when it is proven to be what a snapshot taken now would give: the
// record names the current working-copy change, the manifest file, and the configuration;
// the manifest says conflicted exactly when the record lists conflicted files; there are no
// subrepos; and the files match the manifest (racy entries compared by content). None
// otherwise, also when something cannot be read: the full snapshot then meets and reports it.
// Without `conflicts` (what follows a snapshot and builds on its change: commit, diff, show),
// a record involving a conflict (conflicted files, or a change touching one) is none too.
struct Proven {
  Hash hash{};
  Change change;  // the working-copy change
  Record record;
};
[[nodiscard]] std::optional<Proven> prove(Repo& repo, bool conflicts = false);
// For a reader (status, log, show of the working copy) once the manifest it just read (the
// Repo's cache of it) did not prove the files unchanged: `prove` with conflicts, asked only when
// that manifest says the last snapshot found uncommitted work or conflicts; none otherwise.
[[nodiscard]] std::optional<Proven> prove_for_reader(Repo& repo);

// What follows a snapshot (commit, the diff of the working copy) takes of it, for a
// working-copy change the record proves current: the base it was built on, with the file
// graphs a snapshot would have loaded for the files the change touches, and the base's
// entries, `phase` timing the graphs. None when the base has tree problems, which only a
// render can report.
struct Recalled {
  State base;
  MaterializedState rendered;  // only its entries
  snapshot::BaseViews views;   // with `views`: files read from kept views, their graphs unbuilt
};
// With `views` (for commands that only show the change), a touched file whose view is kept is
// read from it rather than built, as snapshot_reading does. `for_commit` leaves the cached
// state file unwritten for the base: the commit writes it for its new heads.
[[nodiscard]] Result<std::optional<Recalled>> recall(Repo& repo, const Change& working_copy,
                                                            std::string_view phase, bool views = false,
                                                            bool for_commit = false);

}  // namespace snapshot_record
}  // namespace vek
