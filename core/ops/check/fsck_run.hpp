#pragma once
// The working sets of one fsck run, shared by its phases and discarded when it returns.
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ops/check/fsck.hpp"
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

  void error(std::string what, std::optional<Hash> object) {
    report.problems.push_back({std::move(what), FsckSeverity::Error, object});
  }
  void warning(std::string what, std::optional<Hash> object) {
    report.problems.push_back({std::move(what), FsckSeverity::Warning, object});
  }
};

void fsck_objects(FsckRun& run, const std::vector<Hash>& ids);
void fsck_operations(FsckRun& run);
void fsck_references(FsckRun& run);
[[nodiscard]] Result<void> fsck_states_and_checkpoints(FsckRun& run);

}  // namespace vek::check
