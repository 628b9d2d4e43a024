#pragma once
// The working sets of one fsck run, shared by its phases and discarded when it returns.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/ops/check/fsck.hpp"
#include "core/ops/check/fsck_change.hpp"
#include "core/repo/repo.hpp"

namespace vek::check {

struct FsckRun {
  Repo& repo;
  FsckReport report;
  // Objects phase 1 found unreadable or undecodable: not reported again by later phases.
  std::unordered_set<Hash> reported;
  std::unordered_set<Hash> visited_changes;
  std::unordered_set<Hash> checked_blobs;
  std::unordered_set<Hash> checked_states;
  // What phase 1 read and found sound, kept so that later phases read no object a second time:
  // each change's summary and each blob's chunks for phase 3, and the streamed changes
  // themselves, up to kKeptEdits edits in all, for the states phase 4 builds.
  static constexpr std::size_t kKeptEdits = std::size_t{1} << 20;
  std::unordered_map<Hash, ChangeSummary> changes;
  std::unordered_map<Hash, std::vector<Hash>> blob_chunks;
  std::unordered_map<Hash, StreamedChange> streamed;
  std::size_t kept_edits = 0;

  // What a remote could send again (FsckReport::lacking_*), gathered as found.
  std::unordered_set<Hash> lacking_changes;
  std::unordered_set<Hash> lacking_objects;

  void error(std::string what, std::optional<Hash> object, FsckRemedy remedy = FsckRemedy::None) {
    report.problems.push_back({std::move(what), FsckSeverity::Error, object, remedy});
  }
  void warning(std::string what, std::optional<Hash> object, FsckRemedy remedy = FsckRemedy::None) {
    report.problems.push_back({std::move(what), FsckSeverity::Warning, object, remedy});
  }
  // An error about an object a remote may hold, and the note to fetch it as a change or not.
  void lacking(std::string what, const Hash& object, bool as_change) {
    if (as_change) {
      lacking_changes.insert(object);
      lacking_objects.erase(object);
    } else if (!lacking_changes.contains(object)) {
      lacking_objects.insert(object);
    }
    error(std::move(what), object, FsckRemedy::Fetch);
  }
};

void fsck_store_files(FsckRun& run);
void fsck_objects(FsckRun& run, const std::vector<Hash>& ids);
void fsck_operations(FsckRun& run);
void fsck_references(FsckRun& run);
[[nodiscard]] Result<void> fsck_states_and_checkpoints(FsckRun& run);

}  // namespace vek::check
