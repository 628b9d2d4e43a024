// The edits of one change as text and as per-file records, against the state just before it;
// and the working copy's, against its base.
#include "core/ops/history/history.hpp"
#include "core/ops/history/change_text.hpp"
#include "core/ops/history/kept_markers.hpp"
#include "core/objects/fields.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/snapshot/snapshot_record.hpp"
#include "core/ops/snapshot/diff_records.hpp"
#include "core/ops/snapshot/render_change.hpp"
#include "core/state/materialize.hpp"
#include "core/timings/timings.hpp"

namespace vek {

namespace {

// The graphs of the listed nodes built in the state before the change: showing a change reads
// that state's tree and those graphs only, no file is rendered.
Result<State> with_graphs(Repo& repo, State state, const std::vector<NodeId>& nodes) {
  RepoBlobSource blobs(repo);
  if (auto loaded = state.load_graphs_of(nodes, blobs); !loaded)
    return std::unexpected(Error::from_object(std::move(loaded.error())));
  return state;
}

Result<State> state_before(Repo& repo, const Change& change, const std::vector<NodeId>& nodes) {
  VEK_TRY(auto state, repo::load_state(repo, change.deps, {.cache = repo::CacheUse::Read}));
  return with_graphs(repo, std::move(state), nodes);
}

// Each node in first-edit order, once; with `deletes_only`, only nodes the change deletes
// lines of (the text shows no other line of the state before).
std::vector<NodeId> edited_nodes(const Change& change, bool deletes_only) {
  NodeSet seen;
  std::vector<NodeId> out;
  for (const Edit& e : change.edits)
    if ((!deletes_only || e.tag == Edit::Tag::Delete) && seen.insert(e.node).second) out.push_back(e.node);
  return out;
}

// The working-copy change a snapshot taken now would give, when the files are proven unchanged
// since it was recorded: the manifest vouches for a clean working copy whose change is empty
// (`clean`), or the snapshot record for the change it names. None otherwise, and the caller
// snapshots.
struct ProvenChange {
  Change change;
  bool clean = false;
};

Result<std::optional<ProvenChange>> proven_working_copy(Repo& repo) {
  using None = std::optional<ProvenChange>;
  // As for commit: a sparse working copy is always snapshotted.
  if (!repo.config.filter_paths.empty()) return None{};
  VEK_TRY(bool clean, snapshot::manifest_status(repo));
  if (clean) {
    VEK_TRY(auto wc, repo.working_copy_change());
    // An empty change shows nothing, whatever its base.
    if (!wc.second.tree_ops.empty() || !wc.second.edits.empty()) return None{};
    return None(ProvenChange{std::move(wc.second), true});
  }
  if (!repo.manifest_cache || !repo.manifest_cache->manifest.uncommitted) return None{};
  auto proven = snapshot_record::prove(repo);
  if (!proven) return None{};
  return None(ProvenChange{std::move(proven->change), false});
}

// The proven working-copy change with the base it applies to and that base's entries.
struct Recorded {
  Change change;
  State base;
  std::shared_ptr<const TreeEntries> entries;
  snapshot::BaseViews views;
};

Result<std::optional<Recorded>> recall_working_copy(Repo& repo, ProvenChange proven) {
  using None = std::optional<Recorded>;
  if (proven.clean)
    return None(Recorded{std::move(proven.change), State::new_full(), std::make_shared<const TreeEntries>(), {}});
  VEK_TRY(auto recalled, snapshot_record::recall(repo, proven.change, "diff: recorded snapshot", true));
  if (!recalled) return None{};
  return None(Recorded{std::move(proven.change), std::move(recalled->base), std::move(recalled->rendered.entries),
                       std::move(recalled->views)});
}

Result<std::optional<Recorded>> recorded_working_copy(Repo& repo) {
  VEK_TRY(auto proven, proven_working_copy(repo));
  if (!proven) return std::optional<Recorded>{};
  return recall_working_copy(repo, std::move(*proven));
}

// The text of the proven working-copy change. It needs the paths of the files the change names
// and the lines it deletes, not the base: the cached state file's change records and tree serve
// those in place, as for a committed change, and the base is loaded only when they cannot.
Result<std::optional<std::string>> recorded_working_copy_text(Repo& repo) {
  using None = std::optional<std::string>;
  VEK_TRY(auto proven, proven_working_copy(repo));
  if (!proven) return None{};
  if (!proven->clean) {
    auto phase = timings::start("diff: recorded change from the cache file");
    VEK_TRY(auto cached, history::change_text_from_cache(repo, proven->change));
    if (cached.text) return None(std::move(*cached.text));
  }
  VEK_TRY(auto recorded, recall_working_copy(repo, std::move(*proven)));
  if (!recorded) return None{};
  return None(snapshot::file_changes(recorded->change, recorded->base, *recorded->entries, recorded->views));
}

}  // namespace

Result<std::string> history::show(Repo& repo, const Hash& hash) { return diff_text(repo, hash); }

// Without a change, the working copy is snapshotted first, so that what is shown is the files
// as they are now rather than as last recorded.
Result<std::string> history::diff_text(Repo& repo, const std::optional<Hash>& hash) {
  if (!hash) {
    VEK_TRY(auto recorded, recorded_working_copy_text(repo));
    if (recorded) return std::move(*recorded);
    VEK_TRY(auto snap, snapshot::snapshot_reading(repo, "vek diff"));
    VEK_TRY(auto kept, history::kept_markers_text(repo, snap));
    return snapshot::file_changes(snap.change, snap.base, *snap.rendered.entries, snap.views) + kept;
  }
  auto change = repo.store.load_change(*hash);
  if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
  const std::vector<NodeId> nodes = edited_nodes(*change, true);
  auto show = [&](const State& before) { return snapshot::file_changes(*change, before, *before.tree_entries().second); };
  // The cached state serves when it holds the change's dependencies (its tree is cut back to
  // them; only its change records and its tree are read for that) or lies below them (it is
  // grown to them).
  VEK_TRY(auto below, history::change_text_from_cache(repo, *change));
  if (below.text) return std::move(*below.text);
  auto cached = repo::read_cached_file(repo);
  if (cached && cached->heads.empty()) cached.reset();  // written for no heads: nothing to start from
  if (cached) {
    if (!below.tried) {
      VEK_TRY(auto text, history::change_text_below(repo, cached->state, *change));
      if (text) return std::move(*text);
    }
    VEK_TRY(auto grown, repo::grow_cached_file(repo.store, *cached, change->deps));
    if (grown) {
      VEK_TRY(auto before, with_graphs(repo, std::move(*grown), nodes));
      return show(before);
    }
  }
  // A cache file read already and of no use is not read again.
  VEK_TRY(auto state, repo::load_state(repo, change->deps,
                                       {.cache = cached ? repo::CacheUse::Skip : repo::CacheUse::Read}));
  VEK_TRY(auto before, with_graphs(repo, std::move(state), nodes));
  return show(before);
}

Result<std::vector<snapshot::FileDiff>> history::diff(Repo& repo, const std::optional<Hash>& hash) {
  if (!hash) {
    VEK_TRY(auto recorded, recorded_working_copy(repo));
    if (recorded) return snapshot::render_diff(recorded->change, recorded->base, *recorded->entries, recorded->views);
    VEK_TRY(auto snap, snapshot::snapshot_reading(repo, "vek diff"));
    return snapshot::render_diff(snap.change, snap.base, *snap.rendered.entries, snap.views);
  }
  auto change = repo.store.load_change(*hash);
  if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
  // As for the text: the cached state file holding the change's dependencies serves, with only
  // the graphs of the files the change edits built.
  VEK_TRY(auto cached, history::change_records_from_cache(repo, *change));
  if (cached) return std::move(*cached);
  VEK_TRY(auto state, state_before(repo, *change, edited_nodes(*change, false)));
  return snapshot::render_diff(*change, state, *state.tree_entries().second);
}

Result<std::vector<snapshot::FileDiff>> history::diff_files(Repo& repo, const Hash& hash) {
  auto change = repo.store.load_change(hash);
  if (!change) return std::unexpected(Error::from_store(std::move(change.error())));
  VEK_TRY(auto cached, history::change_records_from_cache(repo, *change, /*hunks=*/false));
  if (cached) return std::move(*cached);
  VEK_TRY(auto state, repo::load_state(repo, change->deps, {.cache = repo::CacheUse::Read}));
  return snapshot::file_records(*change, *state.tree_entries().second);
}

}  // namespace vek
