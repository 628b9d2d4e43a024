#pragma once
// The import's run, shared by the files that make it up: the log and marks read at the start,
// the base states kept between commits (import_bases.cpp), one commit's change
// (import_commit.cpp), and the operation recorded at the end (import.cpp).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error/error.hpp"
#include "core/ops/git/import.hpp"
#include "core/ops/git/import_feed.hpp"
#include "core/ops/git/import_plan.hpp"
#include "core/ops/git/marks.hpp"
#include "core/ops/git/readers.hpp"
#include "core/state/state.hpp"
#include "core/util/alongside.hpp"

namespace vek {
class Repo;
}

namespace vek::git {

// A kept base: the state after a commit's change, and the commit's files as Git lists them.
struct KeptBase {
  State state;
  GitTreeListing listing;
};

// Where one commit starts: the state of its ancestors' changes, the Git listing of the commit
// the diff is taken against, and the nodes the changes added on top of that commit's state
// touched (those paths may differ from the diff's commit too).
struct StartingBase {
  State state = State::new_history_only();
  GitTreeListing listing;
  NodeSet touched;
};

struct Importer {
  Repo& repo;
  std::filesystem::path dir;
  std::string rev;

  GitMarks marks;
  std::vector<GitLogEntry> entries;
  std::unordered_map<std::string, std::size_t> position;  // in the log
  std::vector<std::vector<std::size_t>> parents;          // log positions, first parent first
  ImportPlan plan;
  std::unordered_map<std::size_t, KeptBase> kept;
  // The branch tip's state once imported: the checkpoint the run leaves is written from it.
  std::optional<State> tip_state;
  // States let go are taken apart beside the import: that costs as much as copying them.
  util::Beside dropping;
  std::unordered_map<std::string, std::shared_ptr<const Bytes>> blobs;
  std::size_t blob_total = 0;
  std::set<Hash> heads;
  std::vector<Hash> start_heads;  // the bookmark's heads before the run, sorted
  std::unordered_set<ChangeId> claimed;
  std::optional<CatFileBatch> cat;  // contents the feed did not read ahead
  std::unique_ptr<CommitFeed> feed;
  std::size_t prior = 0;
  std::uint64_t rebuilt = 0;
  GitImportSummary summary;

  bool skipped(const std::string& sha) const {
    return marks.changes_by_commit.contains(sha) || marks.states_by_commit.contains(sha);
  }

  // import.cpp
  [[nodiscard]] Result<void> start();
  [[nodiscard]] Result<void> pass();
  [[nodiscard]] Result<GitImportSummary> record(std::string_view desc);
  void leave_checkpoint(const std::vector<Hash>& new_heads);

  // import_bases.cpp
  // The commit the diff of entry I is taken against: where its base starts, else its first parent.
  const std::string& diff_base(std::size_t i) const;
  [[nodiscard]] Result<StartingBase> base_of(std::size_t i);
  // Lets go of the states the plan releases after entry I, and keeps I's when it says so.
  void after(std::size_t i, State state, GitTreeListing listing);

  // import_commit.cpp
  [[nodiscard]] Result<void> import_commit(std::size_t i);
  [[nodiscard]] Result<std::shared_ptr<const Bytes>> blob(const std::string& sha);
  void keep_blob(const std::string& sha, const std::shared_ptr<const Bytes>& content);

 private:
  // import_bases.cpp
  std::vector<std::size_t> reachable(const std::vector<std::size_t>& from, const std::vector<std::size_t>& excluded) const;
  [[nodiscard]] Result<void> apply_imported_change(State& state, NodeSet& touched, const Hash& h);
  [[nodiscard]] Result<void> apply_commits(State& state, const std::vector<std::size_t>& commits, NodeSet& touched);
  [[nodiscard]] Result<State> rebuild(std::size_t commit);
};

}  // namespace vek::git
