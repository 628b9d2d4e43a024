// Amend: the working copy's head rebuilt from its parent state and the files on disk.
#include <algorithm>

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/snapshot/graph_keys.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/ops/rewrite/target_files.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/node_path.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/materialize.hpp"
#include "core/worktree/scan_base.hpp"

namespace vek::rewrite {

namespace {

// A sparse workspace holds only the paths of its filter: the files outside it are taken from
// the amended change's own state, so its edits to them are kept rather than undone.
Result<void> add_unmaterialized(Repo& repo, const Hash& head, ScanMap& scan) {
  VEK_TRY(auto own, repo::load_state(repo, {head}, {.history_only = false}));
  const MaterializedState files = own.materialize();
  for (const auto& [path, f] : files.files) {
    if (repo.path_in_filter(path) || f.kind == NodeKind::Dir) continue;
    ScannedEntry e;
    e.kind = f.kind;
    e.executable = f.mode.exec;
    switch (f.content.kind) {
      case MaterializedContent::Kind::Text:
        e.content = std::make_shared<const Bytes>(f.content.bytes);
        break;
      case MaterializedContent::Kind::Versions:
        // Several alive versions are a conflict the change leaves as it is; one is the content.
        if (f.content.versions.size() != 1) continue;
        e.content = std::make_shared<const Bytes>();
        e.content_hash = f.content.versions.front();
        break;
      case MaterializedContent::Kind::Directory: continue;
    }
    scan.insert_or_assign(path, std::move(e));
  }
  return {};
}

// The head rebuilt against its parent state from the files that may differ from it: the
// manifest vouches for every file whose graph the head left as the parent has it, so only the
// files the head or the working copy touched are read and rendered.
Result<snapshot::BuildOutput> rebuild_narrowed(Repo& repo, State& parent, const Change& head) {
  const std::shared_ptr<const TreeEntries> entries = parent.tree_entries().second;
  VEK_TRY(auto manifest, repo.read_manifest_for_scan());
  const TrackedMap tracked = repo::tracked_view(entries, parent);
  VEK_TRY(auto scan, snapshot::scan_working_copy(repo, manifest, tracked, repo::graph_key_pass(entries, parent)));
  MaterializedState rendered;
  if (!parent.tree.view().problems.empty()) {
    // One node may sit at several paths: render everything rather than reason about it.
    VEK_CHECK(repo.load_all_file_graphs(parent));
    rendered = parent.materialize();
  } else {
    auto marked = snapshot::clean_skip(*entries, scan, false);
    VEK_CHECK(repo.load_file_graphs(parent, marked.nodes));
    rendered = parent.materialize_skipping(marked.skip);
  }
  const snapshot::CreatedByPath created = snapshot::created_nodes_by_path(head.tree_ops, *rendered.entries);
  snapshot::keep_recorded_modes(repo.exec_bits, repo.symlinks, scan, rendered);
  return snapshot::build_change_narrowed(repo, parent, rendered, created, scan);
}

// Operations looked at for this workspace's last commit: the refusal it serves stays quick on
// a long log.
constexpr std::size_t kCommitSearchOps = 4096;

// The change this workspace committed last (the one dependency its working-copy change gained
// at its newest "vek commit"), while the working copy sits above a version of it: the ChangeId
// names every version. None otherwise.
std::optional<ChangeId> last_committed_here(Repo& repo, const State& base) {
  auto cur = repo.current_op();
  if (!cur) return std::nullopt;
  Op op = std::move(cur->second);
  for (std::size_t seen = 0; seen < kCommitSearchOps && !op.parents.empty(); ++seen) {
    auto parent = repo.read_op(op.parents.front());
    if (!parent) return std::nullopt;
    auto after = op.view.workspaces.find(repo.workspace_id);
    auto before = parent->view.workspaces.find(repo.workspace_id);
    if (op.command.starts_with("vek commit -m ") && after != op.view.workspaces.end() &&
        before != parent->view.workspaces.end() && after->second != before->second) {
      auto now = repo.store.load_change(after->second);
      auto then = repo.store.load_change(before->second);
      if (!now || !then) return std::nullopt;
      for (const Hash& d : now->deps) {
        if (std::find(then->deps.begin(), then->deps.end(), d) != then->deps.end()) continue;
        auto committed = repo.store.load_change(d);
        if (!committed) return std::nullopt;
        for (const auto& [hash, meta] : base.changes)
          if (meta->change_id == committed->change_id) return committed->change_id;
        return std::nullopt;
      }
      return std::nullopt;
    }
    op = std::move(*parent);
  }
  return std::nullopt;
}

}  // namespace

std::string heads_to_amend(std::size_t n) {
  return "the working copy sits on " + std::to_string(n) + " heads; check out the single change to amend";
}

Error amend_into_later_error(std::string_view phrase, const Hash& target) {
  return Error::msg(std::string(phrase) + " was introduced after change #" + target.to_hex_prefix(12) +
                    "; amend into a later change instead");
}

Result<Hash> amend(Repo& repo, const std::optional<std::string>& message) {
  // Selective: the files the manifest vouches for are neither read nor rendered.
  VEK_TRY(auto snap, snapshot::snapshot_for(repo, "vek amend"));
  for (const auto& pc : snap.path_changes)
    if (pc.kind == PathChangeKind::ConflictEdited) return fail_msg(std::string(kMarkersLeft));
  const std::vector<Hash> heads = snap.base.heads_of(snap.change.deps);
  if (heads.size() != 1) {
    // Amending into a named change works whatever the heads; name the likely one.
    std::string refusal = heads_to_amend(heads.size());
    if (!heads.empty())
      if (auto mine = last_committed_here(repo, snap.base))
        refusal += ", or name it: `vek amend --into " + mine->to_hex_prefix(8) +
                   "` amends the change this workspace committed last";
    return fail_msg(std::move(refusal));
  }
  const Hash head = heads.front();
  VEK_TRY(auto old, load_head_change(repo, head));
  if (snap.change.tree_ops.empty() && snap.change.edits.empty() && !message)
    return fail_msg(std::string(kNothingToAmend));

  const bool sparse = !repo.config.filter_paths.empty();
  // From the workspace's cached state, taken down to the head's parents: the next snapshot
  // grows it again by the new version.
  VEK_TRY(auto parent, repo::load_state(repo, old.deps,
                                        {.history_only = !sparse, .cache = repo::CacheUse::Refresh}));
  std::optional<snapshot::BuildOutput> built;
  if (!sparse) {
    VEK_TRY(auto out, rebuild_narrowed(repo, parent, old));
    built.emplace(std::move(out));
  } else {
    const MaterializedState rendered = parent.materialize();
    const snapshot::CreatedByPath created = snapshot::created_nodes_by_path(old.tree_ops, *rendered.entries);
    const TrackedMap tracked = repo::tracked_view(rendered.entries, parent);
    VEK_TRY(auto scan,
            snapshot::scan_working_copy(repo, std::nullopt, tracked, repo::graph_key_pass(rendered.entries, parent)));
    VEK_CHECK(add_unmaterialized(repo, head, scan));
    snapshot::keep_recorded_modes(repo.exec_bits, repo.symlinks, scan, rendered);
    FilterAside aside(repo);
    VEK_TRY(auto out, snapshot::build_change_plain(repo, parent, rendered, created, scan));
    built.emplace(std::move(out));
  }
  if (built->tree_ops.empty() && built->edits.empty()) return fail_msg(std::string(kAmendEmpty));

  Change next;
  next.version = 3;
  next.change_id = old.change_id;
  next.author = repo.config.author_key.value_or(KeyId{});
  next.hlc = Hlc{objects::now_ms(), 0};
  next.message = message ? commit::stored_message(*message) : old.message;
  next.kind = old.kind == ChangeKind::Resolution || built->touches_conflict ? ChangeKind::Resolution : ChangeKind::Normal;
  next.tree_ops = std::move(built->tree_ops);
  next.edits = std::move(built->edits);
  std::vector<Hash> deps = old.deps;
  deps.insert(deps.end(), built->extra_deps.begin(), built->extra_deps.end());
  for (const Hash& h : snapshot::dependencies_of(next, parent)) deps.push_back(h);
  next.deps = hash::sorted_unique(std::move(deps));

  // The files on disk are the new version's: like a whole commit, the manifest keeps vouching
  // for them, with the new graph keys of the files the new version touches, so that the next
  // command need not read every file again.
  const bool keep = !sparse && !State::has_conflicts(snap.rendered);
  VEK_TRY(auto id, replace_head(repo, head, next, "vek amend " + old.change_id.to_hex_prefix(8), heads, keep));
  if (keep) {
    bool refreshed = false;
    if (parent.add_change_hashed(*id, next)) {
      const snapshot::PathKeys keys = snapshot::commit_graph_keys(repo, parent, next);
      refreshed = snapshot::refresh_manifest_keys(repo, false, keys).has_value();
    }
    // Only a cache: without it the next command reads every file.
    if (!refreshed) repo.forget_manifest();
  }
  return *id;
}

}  // namespace vek::rewrite
