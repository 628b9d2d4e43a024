// Recording a commit from the working copy's snapshot: the refusals, the new change, the
// bookmark and the working copy's base moved onto it in one operation, checkpoints, the
// manifest and the hooks.
#include "core/ops/snapshot/snapshot.hpp"
#include "core/ops/commit/commit.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/flat/tree_section.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/objects/clock.hpp"
#include "core/objects/packed_inserts.hpp"
#include "core/repo/cache_grown.hpp"
#include "core/repo/cache_rebase.hpp"
#include "core/repo/checkpoint_write.hpp"
#include "core/repo/file_views.hpp"
#include "core/repo/hooks.hpp"
#include "core/repo/kept_forget_aside.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/ops/snapshot/hunks.hpp"
#include "core/ops/snapshot/subrepo_pins.hpp"
#include "core/state/materialize.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/alongside.hpp"
#include "core/util/give_back.hpp"
#include "core/worktree/working_tree.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

void append_unique(std::vector<Hash>& list, const Hash& h) {
  if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
}

// The lines of the inserts whose texts the snapshot stored ahead of the change, read back for
// a target state that applies them to graphs it has built (a deferred file takes the reference).
Result<void> restore_stored_texts(Repo& repo, Change& change, const State& target) {
  for (Edit& e : change.edits) {
    if (!e.stored_text || (target.deferred && !target.graphs.contains(e.node))) continue;
    std::vector<Hash> read;
    std::optional<StoreError> slot;
    const TextRef& ref = *e.stored_text;
    auto lines = repo.store.read_text_blob(read, slot, ref.hash, ref.line_count, ref.form);
    if (!lines) {
      if (slot) return store_err(std::move(*slot));
      return std::unexpected(Error::from_store(StoreError::from_object(std::move(lines.error()))));
    }
    e.lines = std::move(*lines);
    e.stored_text.reset();
  }
  return {};
}

// A history-only state holds the files it has not built as records naming where the stored
// change keeps their lines, as a load from the store makes them: the lines read from the
// working copy are let go of here instead of being held by the state to the end of the command
// (a first commit's are every small file's bytes). `texts` has the stored change's reference
// for each insert, in edit order; true when the inserts left without lines take theirs from it
// (one for every insert). Nothing is let go of when they do not line up.
bool let_go_of_stored_lines(Change& change, const State& target, std::span<const TextRef> texts) {
  if (!target.deferred) return false;
  std::size_t inserts = 0;
  for (const Edit& e : change.edits) {
    if (e.tag != Edit::Tag::Insert) continue;
    ++inserts;
    // A built graph takes the lines themselves: an insert without them would take a reference.
    if (!e.stored_text && !e.packed && e.lines.len() == 0) return false;
  }
  if (inserts != texts.size()) return false;
  for (Edit& e : change.edits) {
    if (e.tag != Edit::Tag::Insert || e.stored_text || target.graphs.contains(e.node)) continue;
    e.lines = Lines::empty();
    e.packed.reset();
  }
  return true;
}

// The chosen part of the working-copy change.
struct Chosen {
  std::vector<TreeOp> tree_ops;
  std::vector<Edit> edits;
  bool partial = false;
  bool whole = false;  // the working-copy change's own, taken when the change is made
};

// A whole commit chooses nothing here: it takes the working-copy change's tree ops and edits
// once nothing can refuse it before storing, rather than copying them (a first commit's: one
// of each per file).
Chosen choose(const Change& wc, const TreeEntries& view, const CommitSelection& selection) {
  Chosen out;
  switch (selection.kind) {
    case CommitSelection::Kind::Whole:
      out.whole = true;
      return out;
    case CommitSelection::Kind::Paths: {
      auto [ops, edits] = snapshot::select_paths(wc, view, selection.paths);
      out.tree_ops = std::move(ops);
      out.edits = std::move(edits);
      break;
    }
    case CommitSelection::Kind::Hunks: {
      auto [ops, edits] = snapshot::select_hunks(wc, selection.hunks);
      out.tree_ops = std::move(ops);
      out.edits = std::move(edits);
      break;
    }
  }
  // A selection that happens to take everything is a whole commit.
  out.partial = out.tree_ops.size() != wc.tree_ops.size() || out.edits.size() != wc.edits.size();
  return out;
}

// The semantic-deps hook's proposals that the base holds; a skipped hook's reason goes to
// `warnings`.
Result<std::vector<Hash>> semantic_dependencies(Repo& repo, const commit::Recorded& snap,
                                                const std::vector<Hash>& deps, std::vector<std::string>& warnings) {
  std::vector<Hash> candidates = deps;
  for (const auto& h : snap.base.heads_of(snap.change.deps)) append_unique(candidates, h);
  const auto& entries = *snap.rendered.entries;
  snapshot::EntriesByNode by_node;
  for (const auto& item : entries) by_node.emplace(item.second.node, &item);
  std::vector<hooks::CandidateDep> records;
  for (const auto& h : candidates) {
    auto change = repo.store.load_change(h);
    if (!change) return store_err(std::move(change.error()));
    std::vector<std::string> paths;
    auto note = [&](const NodeId& node) {
      auto it = by_node.find(node);
      if (it != by_node.end()) paths.push_back(it->second->first);
    };
    for (const auto& op : change->tree_ops) note(snapshot::node_of(op));
    for (const auto& e : change->edits) note(e.node);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    records.push_back({change->change_id, h, std::move(paths)});
  }
  std::vector<std::string> touched;
  for (const auto& pc : snap.path_changes) touched.push_back(pc.path);
  auto proposed = hooks::semantic_deps(repo.file_system(), true, repo.repo_dir, repo.root, snap.change.change_id, touched, records);
  if (!proposed) return std::unexpected(std::move(proposed.error()));
  if (!proposed->skipped.empty()) warnings.push_back(std::move(proposed->skipped));
  std::vector<Hash> out;
  for (const auto& h : proposed->deps)
    if (snap.base.contains_change(h)) out.push_back(h);
  return out;
}

// Subrepos are pinned by what the snapshot finds in them; anything but a sure absence counts.
bool has_subrepos(Repo& repo) {
  auto st = repo.file_system().stat(repo.root / subrepo::kVekmodules);
  return st || !st.error().not_found();
}

}  // namespace

namespace commit {

Result<Committed> record(Repo& repo, const Recorded& snap, std::string_view message, std::span<const Hash> depends_on,
                    const CommitSelection& selection) {
  Change& wc = snap.change;

  // The refusals, in their order; nothing of the commit is stored before they pass.
  // Markers first: a file edited with its markers left in records no edit, so the working copy
  // would otherwise pass for matching its base.
  for (const auto& pc : snap.path_changes)
    if (pc.kind == PathChangeKind::ConflictEdited) return fail_msg(commit::markers_left(pc.path));
  if (wc.tree_ops.empty() && wc.edits.empty()) return fail_msg(std::string(commit::kNothingToCommit));
  if (commit::is_blank(message)) return fail_msg(std::string(commit::kMessageRequired));

  std::vector<Hash> deps = snapshot::dependencies_of(wc, snap.base);
  Chosen chosen = choose(wc, *snap.rendered.entries, selection);
  if (!chosen.whole && chosen.tree_ops.empty() && chosen.edits.empty()) return fail_msg(std::string(commit::kNothingSelected));
  if (chosen.partial && snap.touches_conflict) return fail_msg(std::string(commit::kPartialResolution));

  std::vector<std::string> warnings;
  bool hook_ran = false;
  {
    // Held only while the hook runs: a first commit's name every file.
    std::vector<hooks::PathStatus> statuses;
    statuses.reserve(snap.path_changes.size());
    for (const auto& pc : snap.path_changes) statuses.push_back({pc.path, std::string(snapshot::name(pc.kind))});
    auto pre = hooks::run(repo.file_system(), repo.repo_dir, repo.root, "pre-commit", hooks::pre_commit_payload(message, statuses));
    if (!pre) return std::unexpected(std::move(pre.error()));
    // A hook may change files after the snapshot: what it leaves is for the next snapshot to find.
    hook_ran = pre->ran || repo.config.semantic_deps;
    // A skipped hook refused nothing: the commit goes on, and the reason is reported.
    if (!pre->skipped.empty()) warnings.push_back(std::move(pre->skipped));
  }

  auto start = repo.current_op();
  if (!start) return std::unexpected(std::move(start.error()));
  const auto& [start_id, start_op] = *start;

  if (repo.config.semantic_deps) {
    auto proposed = semantic_dependencies(repo, snap, deps, warnings);
    if (!proposed) return std::unexpected(std::move(proposed.error()));
    deps.insert(deps.end(), proposed->begin(), proposed->end());
  }
  // Every reader of the paths has run: they go before the state grows by the change.
  // A new list, not `= {}`: assigning an empty brace list keeps the room.
  snap.path_changes = std::vector<PathChange>();
  deps.insert(deps.end(), snap.extra_deps.begin(), snap.extra_deps.end());
  for (const auto& h : depends_on) {
    if (!snap.base.contains_change(h)) return fail_msg(commit::dependency_not_in_base(h.to_hex()));
    deps.push_back(h);
  }

  Change change;
  change.version = 3;
  change.change_id = chosen.partial ? ChangeId::random() : wc.change_id;
  change.author = repo.config.author_key.value_or(KeyId{});
  change.hlc = Hlc{objects::now_ms(), 0};
  change.message = commit::stored_message(message);
  change.kind = snap.touches_conflict ? ChangeKind::Resolution : ChangeKind::Normal;
  change.tree_ops = std::move(chosen.whole ? wc.tree_ops : chosen.tree_ops);
  change.edits = std::move(chosen.whole ? wc.edits : chosen.edits);
  if (chosen.partial) {
    // The part left out may be what the proposals and the resolution were about: the
    // dependencies follow the part taken.
    deps = snapshot::dependencies_of(change, snap.base);
    deps.insert(deps.end(), depends_on.begin(), depends_on.end());
  }
  change.deps = hash::sorted_unique(std::move(deps));

  // The change and the objects of the operation that names it go to the disk together when
  // the operation is recorded (its `restart_batch`): their files written and synced side by
  // side, each fan-out directory synced once, instead of each object's file, rename and
  // directory synced in turn. A large change keeps its own way to the store, and a checkpoint
  // its own batch.
  std::optional<BatchGuard> batch;
  // Asked once: a large change's tree ops may go before the commit ends.
  const bool large = commit::is_large(change);
  if (!large) batch.emplace(repo.store.begin_batch());

  auto storing = timings::start("commit: store the change");
  // Where the stored change holds each insert's lines, for the cache written at the end.
  std::vector<TextRef> stored_texts;
  auto stored = commit::store_change(repo, change, &stored_texts);
  if (!stored) {
    objects::unpack_inserts(change.edits);
    // Refused before anything was recorded: the working-copy change is whole again.
    if (chosen.whole) {
      wc.tree_ops = std::move(change.tree_ops);
      wc.edits = std::move(change.edits);
    }
    return std::unexpected(std::move(stored.error()));
  }
  const Hash id = *stored;
  storing.finish();

  // The state the new change joins: the base, unless the bookmark moved elsewhere.
  auto applying = timings::start("commit: apply to the state");
  auto bookmark_heads = repo.read_bookmark_state(start_op.view.bookmarks, repo.config.bookmark);
  if (!bookmark_heads) return std::unexpected(std::move(bookmark_heads.error()));
  const std::vector<Hash>& B = *bookmark_heads;
  const std::vector<Hash> W = snap.base.heads_of(wc.deps);
  State* target = &snap.base;
  std::optional<State> loaded;
  if (!std::all_of(B.begin(), B.end(), [&](const Hash& h) { return snap.base.contains_change(h); })) {
    std::vector<Hash> wanted = B;
    wanted.insert(wanted.end(), W.begin(), W.end());
    wanted.push_back(id);
    auto full = repo::load_state(repo, wanted, {.history_only = false});
    if (!full) return std::unexpected(std::move(full.error()));
    loaded = std::move(*full);
    target = &*loaded;
  }
  bool lines_given_back = false;
  // The nodes the change touches, for its graph keys, when its tree ops went early.
  std::optional<std::vector<NodeId>> touched;
  if (auto restored = restore_stored_texts(repo, change, *target); !restored)
    return std::unexpected(std::move(restored.error()));
  if (!target->changes.contains(id)) {
    for (const Hash& d : change.deps)
      if (!target->changes.contains(d)) return std::unexpected(Error::state(id, d));
    // The stored change's references are handed over as they are, one for every insert: a
    // copy of the ones let go of was held beside them (a first commit's: one per small file).
    const bool let_go = let_go_of_stored_lines(change, *target, stored_texts);
    const std::span<const TextRef> refs = let_go ? std::span<const TextRef>(stored_texts) : std::span<const TextRef>();
    // What is not let go of is read as lines from here on.
    objects::unpack_inserts(change.edits);
    // The lines were read on the pool's threads, whose arenas the state's records (made here)
    // never reuse: their pages go back first.
    if (large) util::give_back_freed_memory();
    lines_given_back = true;
    // A large change's tree tables (a first commit's: a dozen map entries per file) are held as
    // the bytes the cached state file stores, before the file records are made: the file is
    // written with them as they lie, and nothing after reads the tables.
    const bool hold_tree = large && target->history_only();
    // A tree started from nothing (a first commit's) is made that way straight from the ops,
    // its tables never built; the ops then go before the file records are made (one per file,
    // held to the end otherwise for the nodes they name alone).
    target->apply_change(
        id, change, refs, [&](TreeGraph& tree) {
          if (hold_tree) (void)flat::hold_as_section(tree);
        },
        [&](TreeGraph& tree) {
          if (!hold_tree || !flat::hold_new_tree(tree, id, change.tree_ops)) return false;
          touched = snapshot::touched_node_list(change);
          change.tree_ops = std::vector<TreeOp>();
          // The ops and the view made beside the section (held there now) are freed: their
          // pages go back rather than stay resident beside the file records made next.
          util::give_back_freed_memory();
          return true;
        },
        State::RefsFor::EveryInsert);
  } else {
    objects::unpack_inserts(change.edits);
  }
  std::vector<Hash> with_new = B;
  with_new.push_back(id);
  const std::vector<Hash> bookmark_new = hash::sorted_unique(target->heads_of(with_new));
  std::vector<Hash> base_with_new = W;
  base_with_new.push_back(id);
  const std::vector<Hash> base_new = target->heads_of(base_with_new);

  applying.finish();
  // The change's encoding and the lines it was made from are let go of: a large one's pages go
  // back, unless they went before the state grew (handing back walks the whole heap).
  if (!lines_given_back && large) util::give_back_freed_memory();
  // A checkpoint every `core.checkpoint-interval` changes. Its pointer is written only once
  // the operation is recorded, so it never names a state that no operation reached.
  std::optional<Hash> checkpoint;
  // The state the checkpoint was written from and its file entries, for the cache after it.
  std::optional<State> rebuilt;
  const State* checkpointed = nullptr;
  repo::CheckpointFiles checkpoint_files;
  // The state index is rebased at the checkpoint below, from this state, when it is written
  // for the heads the checkpoint is: that forgets the kept graphs of every file the checkpoint
  // built a graph for (they grew from the base it replaces), and they start going aside as soon
  // as the checkpoint's graphs are stored.
  util::Beside forgetting;
  const bool rebased_here = target == &snap.base && hash::sorted_unique(base_new) == bookmark_new;
  if (repo.config.checkpoint_interval != 0) {
    auto last = repo.read_checkpoint(repo.config.bookmark);
    // A broken pointer counts as none: the checkpoint written now replaces it.
    if (!last && repo::is_corrupt_checkpoint_pointer(last.error())) last = std::optional<std::pair<Hash, Checkpoint>>{};
    if (!last) return std::unexpected(std::move(last.error()));
    std::uint64_t counted = *last ? (*last)->second.count : 0;
    std::uint64_t n = target->changes.size();
    if ((n > counted ? n - counted : 0) >= repo.config.checkpoint_interval) {
      if (batch) {
        if (auto flushed = batch->finish(); !flushed) return store_err(std::move(flushed.error()));
        batch.reset();
      }
      // The newest checkpoint below the new heads and the changes after it: the graphs
      // nothing touched since are named again unread, and only the others are built. Without
      // one, the state just grown holds the same changes when the working copy's base is the
      // bookmark's; and then the graphs kept for its records (the working copy's base's) stand
      // for files the checkpoint before would have to build.
      const bool same_heads = hash::sorted_unique(target->heads()) == bookmark_new;
      // The state just grown usually starts there already (the cache was rebased at that
      // checkpoint): then it names and builds the same graphs, and neither the checkpoint nor
      // the changes after it are read again.
      Result<std::optional<State>> from_checkpoint = std::optional<State>{};
      if (!same_heads || !*last || !repo::records_start_at(repo, *target, (*last)->second.heads))
        from_checkpoint = repo::checkpoint_state(repo, bookmark_new, /*history_only=*/true, target);
      if (!from_checkpoint) return std::unexpected(std::move(from_checkpoint.error()));
      const State* full = nullptr;
      if (*from_checkpoint) {
        rebuilt.emplace(std::move(**from_checkpoint));
        full = &*rebuilt;
      } else if (same_heads) {
        full = target;
      } else {
        auto built = repo::load_state(repo, bookmark_new, {.history_only = true, .checkpoint = false});
        if (!built) return std::unexpected(std::move(built.error()));
        rebuilt.emplace(std::move(*built));
        full = &*rebuilt;
      }
      auto cp = repo::store_checkpoint_object(repo, *full, bookmark_new, same_heads ? target : nullptr,
                                              &checkpoint_files, [&](std::span<const NodeId> rebuilt) {
                                                if (rebased_here) repo::forget_kept_graphs_aside(forgetting, repo, rebuilt);
                                              });
      if (!cp) return std::unexpected(std::move(cp.error()));
      checkpoint = *cp;
      checkpointed = full;
    }
  }

  snapshot::PathKeys keys;
  if (!chosen.partial)
    keys = touched ? snapshot::commit_graph_keys(repo, *target, *touched) : snapshot::commit_graph_keys(repo, *target, change);
  touched.reset();
  // The cache follows the new base, from the state the commit grew: the commands after it
  // would otherwise grow the older file by this change, every one of them.
  const bool cache_grown = target == &snap.base;
  // A small change's file body is made while the operation is recorded (below), and the file
  // written once it is; a large change's is made after, once its pages went back.
  const bool body_beside = cache_grown && !large;
  std::optional<flat::IndexPieces> cache_body;
  auto keep_views_and_body = [&] {
    {
      // The committed files of long histories are read next (status, diff, cat) against the
      // graphs this commit just grew: their views are kept while those graphs are at hand.
      auto keeping = timings::start("commit: keep file views");
      std::vector<NodeId> edited;
      if (!target->graphs.empty())  // a view is kept only for a built graph
        for (const Edit& e : change.edits)
          if (edited.empty() || edited.back() != e.node) edited.push_back(e.node);
      repo::keep_file_views(repo, *target, edited);
    }
    // The body spends the state: nothing reads its graphs after the views.
    if (body_beside) cache_body = repo::state_cache_grown_body(*target, id, change, stored_texts);
  };

  auto recording = timings::start("commit: record the operation");
  if (!batch && !large) batch.emplace(repo.store.begin_batch());
  Change next = repo::new_working_copy_change(repo.config, base_new, "");
  auto next_id = repo.store.put(ObjectKind::Change, next.encode());
  if (!next_id) return store_err(std::move(next_id.error()));
  View view = start_op.view;
  auto state_id = repo.store.put_state(bookmark_new);
  if (!state_id) return store_err(std::move(state_id.error()));
  view.bookmarks[repo.config.bookmark] = *state_id;
  view.workspaces[repo.workspace_id] = *next_id;
  const bool conflicted_after = State::has_conflicts(snap.rendered) && !snap.touches_conflict;
  if (conflicted_after) keys.clear();
  // The refreshed manifest is written and synced beside the operation's waits; it is put in
  // place below, once the operation is recorded, as it vouches for files of the new base.
  std::optional<Result<std::optional<store::StagedFile>>> staged_manifest;
  Result<Hash> op = fail_msg("not recorded");
  // The views and the file's body touch neither the store nor anything the operation is made
  // of: they take the time its syncs wait on the disk. They are made on this thread, whose
  // arena has the pages the snapshot freed; a thread of their own faulted in fresh ones.
  util::alongside(keep_views_and_body, [&] {
    util::alongside([&] { op = repo.record_op(start_id, commit::op_description(message), std::move(view)); },
                    [&] {
                      if (!chosen.partial && !large)
                        staged_manifest.emplace(snapshot::stage_refreshed_manifest(repo, conflicted_after, keys));
                    });
  });
  if (!op) return std::unexpected(std::move(op.error()));
  // Empty since the operation was recorded; the maintenance below runs outside any batch.
  if (batch) {
    if (auto ended = batch->finish(); !ended) return store_err(std::move(ended.error()));
    batch.reset();
  }
  // The staged manifest goes in place (a rename and its directory's sync) beside the cached
  // state file's writing: the operation it vouches for is recorded, and neither file's writing
  // reads the other. A checkpoint's own work comes between them, and then it waits its turn.
  std::optional<Result<void>> placed;
  util::Beside placing;
  if (body_beside && !checkpoint && staged_manifest && *staged_manifest && **staged_manifest)
    placing.start(true, [&] {
      placed.emplace(snapshot::place_refreshed_manifest(repo, conflicted_after, std::move(**staged_manifest)));
    });
  // Every object of the commit is in place: the loose ones are counted for the packing below
  // (listing the 256 fan-out directories, some milliseconds of waiting on the file system)
  // beside the cached state file's writing and the manifest's placing.
  std::optional<fs::IoResult<std::size_t>> loose_count;
  util::Beside counting;
  counting.start(true, [&] { loose_count.emplace(repo.store.count_loose_objects(kLooseLimit)); });
  // The operation is recorded: the commit stands, and whatever fails from here on is told as
  // a warning beside the success rather than as a failure of a commit that happened.
  for (auto& w : repo.take_record_warnings()) warnings.push_back(std::move(w));
  if (checkpoint)
    if (auto w = repo.write_checkpoint_pointer(repo.config.bookmark, *checkpoint); !w)
      warnings.push_back("the checkpoint was not saved: " + w.error().to_string());

  recording.finish();
  // Everything the snapshot found is in the new base, and nothing else can differ from it.
  bool all_taken = selection.kind != CommitSelection::Kind::Whole && !chosen.partial && !snap.touches_conflict &&
                   snap.extra_deps.empty() && !State::has_conflicts(snap.rendered) && repo.config.filter_paths.empty();
  if (body_beside) {
    if (cache_body) repo::write_state_cache(repo, *target, base_new, *cache_body);
    cache_body.reset();
  } else if (cache_grown) {
    // What the commit built since (graph keys, the operation) is freed: a large change's
    // pages go back before its state is written out.
    if (large) util::give_back_freed_memory();
    repo::write_state_cache_grown(repo, *target, id, change, stored_texts, base_new);
  }
  // A new checkpoint: the file grown since the one before starts from it again.
  forgetting.finish();
  if (checkpoint) repo::rebase_state_cache(repo, *checkpointed, bookmark_new, checkpoint_files);
  if (large) {
    // Spent now: the grown state and the change's ops and edits (a first commit's tree and one
    // record per file) go, and their pages with them, before the manifest is rewritten.
    if (target == &snap.base) snap.base = State::new_history_only();
    rebuilt.reset();
    change.tree_ops = std::vector<TreeOp>();
    change.edits = std::vector<Edit>();
    util::give_back_freed_memory();
  }
  auto refreshing = timings::start("commit: refresh the manifest");
  if (chosen.partial) {
    // The manifest stays: it still describes the files, and every entry it vouches for as
    // clean names the graph key it was clean against, which the next scan compares with the
    // new base's, so the committed paths are read again and nothing else is. Deleting it
    // would make the snapshot of what was left out read and build every file.
  } else {
    // Placed beside the cached state file, staged above, or (a large change, or staging
    // failed) written now.
    placing.finish();
    auto r = placed                                ? std::move(*placed)
             : staged_manifest && *staged_manifest
                 ? snapshot::place_refreshed_manifest(repo, conflicted_after, std::move(**staged_manifest))
                 : snapshot::refresh_manifest_keys(repo, conflicted_after, keys);
    if (!r) {
      // Without its record of the files the next command looks at every file again.
      repo.forget_manifest();
      all_taken = false;
      warnings.push_back("the record of the working copy's files was not updated: " + r.error().to_string());
    }
  }
  refreshing.finish();
  auto packing = timings::start("commit: pack loose objects");
  // The commit is recorded: packing that fails leaves loose objects behind, which the next
  // commit packs again, so it is reported and the commit still stands.
  counting.finish();
  if (auto packed = repo.pack_if_many_loose(std::move(*loose_count)); !packed)
    warnings.push_back(packed.error().to_string());
  packing.finish();

  // Every object is recorded: a `vek gc` run by the hook may prune from here on.
  repo.store.release_write_hold();
  // What the hook after the action reports is not the commit's concern; that it was skipped is.
  auto post = hooks::run(repo.file_system(), repo.repo_dir, repo.root, "post-commit", hooks::post_commit_payload(change.change_id, id, message));
  if (post && !post->skipped.empty()) warnings.push_back(std::move(post->skipped));
  if (!post || post->ran) hook_ran = true;
  Committed out{id, change.change_id, std::move(warnings), std::nullopt};
  if (all_taken && !hook_ran && !has_subrepos(repo)) out.left = 0;
  return out;
}

}  // namespace commit

namespace snapshot {

namespace {

// Only the directories above the picked files are walked for their attribute files, so one path
// for each run of picks in one directory names them all: a copy of every picked path (a first
// commit's: every file) stood beside the keys being made. Each path noted must outlive this.
struct DirectoryPaths {
  std::vector<std::string> paths;
  std::string_view last_dir;
  void note(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return;  // at the root: no directory above it
    const std::string_view dir = path.substr(0, slash);
    if (!paths.empty() && dir == last_dir) return;
    paths.emplace_back(path);
    last_dir = dir;  // in the caller's path, which outlives this
  }
};

// The keys of the touched plain text files among `items` (in path order), named in place: a
// copy of a first commit's picks would be the tree view again. The working tree is walked for
// its attribute files only when some key may be written, and only into the directories above
// the files that may get one: no other file's rules reach them.
template <class Items>
PathKeys keys_of_touched(Repo& repo, const State& state, const Items& items, std::span<const NodeId> touched) {
  using Item = typename Items::value_type;
  std::vector<const Item*> picked;
  for (const Item& item : items) {
    const auto& e = entry_of(item);
    if (std::binary_search(touched.begin(), touched.end(), e.node) && is_plain_text(e.kind, e.mode) &&
        state.graph_key(e.node))
      picked.push_back(&item);
  }
  if (picked.empty()) return {};
  DirectoryPaths paths;
  for (const Item* item : picked) paths.note(path_of(*item));
  return graph_keys(picked, repo::walk_working_tree_above(repo.root, paths.paths, repo.file_system()), state);
}

}  // namespace

PathKeys commit_graph_keys(Repo& repo, const State& state, const Change& committed) {
  return commit_graph_keys(repo, state, touched_node_list(committed));
}

PathKeys commit_graph_keys(Repo& repo, const State& state, std::span<const NodeId> touched) {
  auto phase = timings::start("commit: graph keys");
  if (touched.empty()) return {};
  // A tree held as stored bytes whose view nothing has asked for yet (a first commit's) is read
  // where it lies: decoded, its view would stand beside the state's file records. It is passed
  // over twice, once to pick the files and once to key them, rather than listed: a list of its
  // entries (a first commit's: every file) stood beside the keys being made.
  if (!state.tree.view_built()) {
    const ByteView block = state.tree.stored_view_block();
    auto picks = [&](const flat::StoredViewItem& item) {
      const auto& e = item.entry;
      return std::binary_search(touched.begin(), touched.end(), e.node) && is_plain_text(e.kind, e.mode) &&
             state.graph_key(e.node).has_value();
    };
    std::size_t count = 0, path_bytes = 0;
    DirectoryPaths paths;
    const bool read = flat::each_stored_view_item(block, [&](const flat::StoredViewItem& item) {
      if (!picks(item)) return;
      ++count;
      path_bytes += item.path.size();
      paths.note(item.path);
    });
    if (read) {
      if (count == 0) return {};
      const AttributeRules rules = repo::walk_working_tree_above(repo.root, paths.paths, repo.file_system());
      paths = DirectoryPaths();
      if (auto keys = graph_keys(block, picks, count, path_bytes, rules, state)) return std::move(*keys);
    }
  }
  auto [problems, entries] = state.tree_entries();
  return keys_of_touched(repo, state, *entries, touched);
}

}  // namespace snapshot
}  // namespace vek
