// Amend into an earlier change: the working copy's own edits appended to the target's,
// remapped to it, the history above it rewritten, and the working copy started afresh.
#include <algorithm>
#include <unordered_set>

#include "core/diff/remap.hpp"
#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/rewrite/edits.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/ops/snapshot/snapshot.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"

namespace vek::rewrite {

namespace {

// Whether everything the working copy's change touches is already in the target's history:
// what it names of later changes cannot move into the target.
Result<void> check_within(const Change& wc, const Hash& target, const State& target_state) {
  std::unordered_set<NodeId> created;
  for (const TreeOp& op : wc.tree_ops)
    if (op.tag == TreeOp::Tag::Create) created.insert(op.node);
  const auto known_node = [&](const NodeId& n) { return n.is_zero() || target_state.tree.introducer(n).has_value(); };
  const auto known_op = [&](const OpId& id) {
    return id.change.is_zero() || id.change == target || target_state.contains_change(id.change);
  };
  const auto known_change = [&](const Hash& h) { return h.is_zero() || h == target || target_state.contains_change(h); };
  for (const TreeOp& op : wc.tree_ops) {
    switch (op.tag) {
      case TreeOp::Tag::Create:
        if (!known_node(op.parent)) return std::unexpected(amend_into_later_error("the parent directory", target));
        break;
      case TreeOp::Tag::Delete:
        if (!known_node(op.node) || !known_op(op.old))
          return std::unexpected(amend_into_later_error("a removed file", target));
        break;
      case TreeOp::Tag::Move:
        if (!known_node(op.node) || !known_op(op.old) || !known_node(op.parent))
          return std::unexpected(amend_into_later_error("a moved file", target));
        break;
      case TreeOp::Tag::SetMode:
        if (!known_node(op.node) || !known_op(op.old))
          return std::unexpected(amend_into_later_error("a file whose mode changed", target));
        break;
    }
  }
  for (const Edit& e : wc.edits) {
    if (!e.node.is_zero() && !created.contains(e.node) && !known_node(e.node))
      return std::unexpected(amend_into_later_error("an edited file", target));
    bool lines_known = true;
    if (e.tag == Edit::Tag::Insert) {
      for (const Vertex* v : {&e.after, &e.before})
        if (v->is_atom() && !known_change(v->atom.change)) lines_known = false;
    } else if (e.tag == Edit::Tag::Delete) {
      for (const AtomRange& r : e.atoms)
        if (!known_change(r.change)) lines_known = false;
    }
    if (!lines_known) return std::unexpected(amend_into_later_error("an edited line", target));
  }
  return {};
}

OpId remap_op(const OpId& id, const Hash& target, std::uint32_t offset) {
  if (id.change == target) return OpId{Hash{}, id.index};
  if (id.change.is_zero()) return OpId{Hash{}, id.index + offset};
  return id;
}

}  // namespace

Result<Amended> amend_into(Repo& repo, const Hash& target, const std::optional<std::string>& message) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto snap, snapshot::snapshot_plain(repo, "vek amend"));
  for (const auto& pc : snap.path_changes)
    if (pc.kind == PathChangeKind::ConflictEdited) return fail_msg(std::string(kMarkersLeft));
  const Change& wc = snap.change;
  if (wc.tree_ops.empty() && wc.edits.empty() && !message) return fail_msg(std::string(kNothingToAmend));
  auto old = repo.store.load_change(target);
  if (!old) return std::unexpected(Error::from_store(std::move(old.error())));
  if (old->kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  VEK_TRY(auto target_state, repo::load_state(repo, {target}, {.history_only = true}));
  VEK_CHECK(check_within(wc, target, target_state));

  NodeOffsets offsets;
  for (const Edit& e : old->edits)
    if (e.tag == Edit::Tag::Insert) offsets[e.node] += static_cast<std::uint32_t>(e.lines.len());
  const auto op_offset = static_cast<std::uint32_t>(old->tree_ops.size());

  Change next = *old;
  next.version = 3;
  next.author = repo.config.author_key.value_or(KeyId{});
  next.hlc = Hlc{objects::now_ms(), 0};
  if (message) next.message = commit::stored_message(*message);
  for (TreeOp op : wc.tree_ops) {
    if (op.tag != TreeOp::Tag::Create) op.old = remap_op(op.old, target, op_offset);
    next.tree_ops.push_back(std::move(op));
  }
  for (Edit e : wc.edits) {
    if (e.tag == Edit::Tag::Insert) {
      e.after = diff::remap_anchor(e.after, target, offsets, e.node);
      e.before = diff::remap_anchor(e.before, target, offsets, e.node);
    } else if (e.tag == Edit::Tag::Delete) {
      e.atoms = diff::remap_range(e.atoms, target, offsets, e.node);
    }
    next.edits.push_back(std::move(e));
  }

  VEK_TRY(auto before, repo::load_state(repo, old->deps, {.history_only = false}));
  std::vector<Hash> deps = old->deps;
  for (const Hash& h : snapshot::dependencies_of(next, before))
    if (h != target) deps.push_back(h);
  for (const Hash& h : wc.deps)
    if (h != target && target_state.contains_change(h)) deps.push_back(h);
  next.deps = hash::sorted_unique(std::move(deps));

  VEK_TRY(auto done, rewrite(repo, target, next, RewriteMap::identity(*old),
                             "vek amend --into " + old->change_id.to_hex_prefix(8)));

  // The working copy starts afresh, on the new versions of what it sat on: the rewrite just
  // re-expressed the working-copy change on them. On the bookmark's heads instead, the files
  // on disk would show as edits undoing every change the working copy did not sit on.
  VEK_TRY(auto cur, repo.current_op());
  VEK_TRY(auto rewritten_wc, repo.working_copy_change());
  VEK_TRY(auto base, repo::load_state(repo, rewritten_wc.second.deps, {.history_only = true}));
  Change fresh = repo::new_working_copy_change(repo.config, base.heads_of(rewritten_wc.second.deps), "");
  auto fresh_id = repo.store.put_change(fresh);
  if (!fresh_id) return std::unexpected(Error::from_store(std::move(fresh_id.error())));
  View view = cur.second.view;
  view.workspaces[repo.workspace_id] = *fresh_id;
  VEK_TRY(auto recorded, repo.record_op(cur.first, std::string("vek amend") + std::string(repo::kWorkingCopySuffix),
                                        std::move(view)));
  (void)recorded;
  repo.forget_manifest();
  return Amended{*done.replacement, std::move(done.notes)};
}

}  // namespace vek::rewrite
