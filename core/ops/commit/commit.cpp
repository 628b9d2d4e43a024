// Commit: the working copy, or a chosen part of it, becomes a new change on the current
// bookmark, and the working copy's base moves onto it, in one recorded operation.
#include "core/ops/commit/commit.hpp"

#include <unordered_set>

#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/timings/timings.hpp"

namespace vek {

namespace {

// What commit takes of a snapshot, for a working-copy change that the snapshot record proves
// current: the base it was built on, with the file graphs a snapshot would have loaded for the
// files the change touches, and the base's entries. None when the base has tree problems,
// which only a render can report.
struct Recalled {
  State base;
  MaterializedState rendered;
};

Result<std::optional<Recalled>> recall(Repo& repo, const Change& wc) {
  std::optional<State> base;
  {
    auto phase = timings::start("snapshot: load base history");
    auto loaded = repo::load_state(repo, wc.deps, {.cache = repo::CacheUse::Refresh});
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    base.emplace(std::move(*loaded));
  }
  auto phase = timings::start("commit: recorded snapshot");
  auto [problems, entries] = base->tree_entries();
  if (!problems.empty()) return std::optional<Recalled>{};
  // A snapshot loads the graph of every base file it could not prove unchanged against the
  // base, which takes in every file the change edits, removes or moves; what follows the
  // snapshot looks at no other graph.
  const std::unordered_set<NodeId> touched = snapshot::touched_nodes(wc);
  std::vector<NodeId> nodes;
  if (!touched.empty())
    for (const auto& [path, e] : *entries)
      if (e.kind == NodeKind::File && touched.contains(e.node)) nodes.push_back(e.node);
  if (auto loaded = repo.load_file_graphs(*base, nodes); !loaded) return std::unexpected(std::move(loaded.error()));
  Recalled out{std::move(*base), {}};
  out.rendered.entries = std::move(entries);
  return std::optional<Recalled>(std::move(out));
}

}  // namespace

Result<commit::Committed> commit::commit(Repo& repo, std::string_view message, std::span<const Hash> depends_on,
                            const CommitSelection& selection) {
  auto lock = repo.lock_working_copy();
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The files unchanged since the snapshot that recorded the working-copy change: a snapshot
  // now would record nothing and give that change and its paths again.
  if (repo.config.filter_paths.empty()) {
    if (auto proven = snapshot_record::prove(repo)) {
      auto recalled = recall(repo, proven->change);
      if (!recalled) return std::unexpected(std::move(recalled.error()));
      if (*recalled) {
        Recalled& r = **recalled;
        return commit::record(repo, {proven->change, proven->record.path_changes, r.base, r.rendered, {}, false},
                              message, depends_on, selection);
      }
    }
  }
  auto taken = snapshot::snapshot(repo, "vek commit", true);
  if (!taken) return std::unexpected(std::move(taken.error()));
  WorkingCopySnapshot& s = *taken;
  return commit::record(repo, {s.change, s.path_changes, s.base, s.rendered, s.extra_deps, s.touches_conflict != 0},
                        message, depends_on, selection);
}

}  // namespace vek
