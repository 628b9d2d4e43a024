// Split: a head is rebuilt from content, any other change is sorted by node and its
// descendants rewritten onto the second part. Either way one operation is recorded.
#include "core/ops/rewrite/split.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/commit/commit.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/rewrite/target_files.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/worktree/working_tree.hpp"

namespace vek::rewrite {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

std::string joined(std::span<const std::string> paths, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += sep;
    out += paths[i];
  }
  return out;
}

// Renumbers the self-references of kept tree operations: `at` maps old positions to new.
void renumber_own(std::vector<TreeOp>& ops, const std::unordered_map<std::uint32_t, std::uint32_t>& at) {
  for (TreeOp& op : ops) {
    if (op.tag == TreeOp::Tag::Create || !op.old.change.is_zero()) continue;
    if (auto it = at.find(op.old.index); it != at.end()) op.old.index = it->second;
  }
}

// A parent counts only for Create and Move, so a change that puts a new file into one of the
// directories in `nodes` is caught even though it edits none of the nodes themselves.
bool touches(const Change& c, const std::set<NodeId>& nodes) {
  for (const TreeOp& op : c.tree_ops)
    if (nodes.contains(op.node) || ((op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) &&
                                    nodes.contains(op.parent)))
      return true;
  for (const Edit& e : c.edits)
    if (nodes.contains(e.node)) return true;
  return false;
}

// The full state a list of changes forms.
Result<State> full_state(Repo& repo, const std::vector<Hash>& heads) {
  return repo::load_state(repo, heads, {.history_only = false});
}

// Fills in only the identifying fields. The caller still has to set operations, edits and
// dependencies before the record is stored, because its hash names that content.
Change part_record(const Change& split, std::string message, ChangeId id, ChangeKind kind) {
  Change c;
  c.version = 3;
  c.change_id = id;
  c.author = split.author;
  c.hlc = Hlc{objects::now_ms(), 0};
  c.message = std::move(message);
  c.kind = kind;
  return c;
}

// The inputs may overlap, since a computed dependency is often one the split change already named:
// {a, c} and {a, b} give {a, b, c}.
std::vector<Hash> union_deps(const std::vector<Hash>& a, const std::vector<Hash>& b) {
  std::vector<Hash> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return hash::sorted_unique(std::move(out));
}

// Both parts are built afresh by comparing renderings: the first against the parent state, the
// second against the parent plus the first. The lock taken here is held until the function
// returns, so the view read further down is recorded under that same lock.
Result<SplitDone> split_head(Repo& repo, const Hash& hash, const std::vector<std::string>& paths,
                                         const std::string& description) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  VEK_TRY(auto split, load_head_change(repo, hash));
  VEK_TRY(auto parent, full_state(repo, split.deps));
  VEK_TRY(auto own, full_state(repo, {hash}));
  const MaterializedState p_files = parent.materialize();
  const MaterializedState s_files = own.materialize();
  // Deletions and renames outside a sparse filter are the change's too.
  FilterAside aside(repo);

  // The predicate picks the named paths, for which the change's own rendering counts; elsewhere
  // the target stays with the parent, so building against the parent yields only the edits to
  // those paths.
  VEK_TRY(auto first_target,
          overlay_files(repo, s_files, p_files,
                        [&](std::string_view p) { return inspect::path_matches_any(paths, p); }, p_files));
  VEK_TRY(auto first_built, snapshot::build_change_plain(repo, parent, p_files, {}, first_target));
  if (first_built.tree_ops.empty() && first_built.edits.empty()) return fail_msg(std::string(kPathsNotTouched));
  // The first part needs a ChangeId of its own because the second keeps the original one.
  Change first = part_record(split, first_part_message(split.message, paths), ChangeId::random(), ChangeKind::Normal);
  first.tree_ops = std::move(first_built.tree_ops);
  first.edits = std::move(first_built.edits);
  // The split change's dependencies are all kept, even those the content of this part doesn't call
  // for, so neither part loses history the original stood on.
  first.deps = union_deps(split.deps, snapshot::dependencies_of(first, parent));
  VEK_TRY(auto first_hash, commit::store_change(repo, first));

  // The second part is built on a state that already holds the first, so what the first part did
  // doesn't show up in it again.
  State p1 = parent.clone();
  if (auto added = p1.add_change_hashed(first_hash, first); !added)
    return std::unexpected(Error::state(added.error().change, added.error().dependency));
  const MaterializedState p1_files = p1.materialize();
  VEK_TRY(auto second_target, overlay_files(repo, s_files, s_files, [](std::string_view) { return true; }, p1_files));
  VEK_TRY(auto second_built, snapshot::build_change_plain(repo, p1, p1_files, {}, second_target));
  // An empty second part means the named paths covered the whole change. No operation has been
  // recorded at this point.
  if (second_built.tree_ops.empty() && second_built.edits.empty()) return fail_msg(std::string(kNothingWouldRemain));
  Change second = part_record(split, split.message, split.change_id, ChangeKind::Normal);
  second.tree_ops = std::move(second_built.tree_ops);
  second.edits = std::move(second_built.edits);
  // Worked out against `p1`, the state the second part was built on, and not `parent`, which
  // doesn't hold the first part.
  second.deps = union_deps(split.deps, snapshot::dependencies_of(second, p1));

  VEK_TRY(auto cur, repo.current_op());
  // Both steps below edit this copy, and `record_view` then records the result as one operation.
  // The second part has to go in first: `add_head_in_view` looks for it beneath the working copy.
  View view = cur.second.view;
  VEK_TRY(auto stored, replace_head_in_view(repo, view, hash, second));
  VEK_CHECK(add_head_in_view(repo, view, first_hash, *stored));
  VEK_CHECK(record_view(repo, cur.first, std::move(view), description));
  return SplitDone{first_hash, *stored, {}};
}

// Sorts the recorded operations and edits into two parts instead of rebuilding them, so lines that
// stay keep their indices and the changes above can be carried over through `parts.map`.
Result<SplitDone> split_other(Repo& repo, const Hash& hash, const std::vector<std::string>& paths,
                                          const std::string& description) {
  VEK_TRY(auto lock, repo.lock_working_copy());
  auto read = repo.store.load_change(hash);
  if (!read) return store_err(std::move(read.error()));
  const Change split = std::move(*read);
  if (split.kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kThatIsTheWorkingCopy));
  VEK_TRY(auto parent, full_state(repo, split.deps));
  VEK_TRY(auto own, full_state(repo, {hash}));
  const std::set<NodeId> nodes = split_off_nodes(paths, parent.materialize(), own.materialize(), split);
  if (nodes.empty()) return fail_msg(std::string(kPathsNotTouched));

  // Every change above it, not only its children: a grandchild that edits a split-off file
  // names lines the second part no longer has, and its edit would be lost in the rewrite.
  VEK_TRY(auto cur, repo.current_op());
  VEK_TRY(auto heads, repo.read_bookmark_state(cur.second.view.bookmarks, repo.config.bookmark));
  VEK_TRY(auto wc, working_copy_in(repo, cur.second.view));
  // The working copy's change joins the heads so that its own edits to a split-off file block the
  // split as well.
  heads.push_back(wc.first);
  VEK_TRY(auto history, repo::load_state(repo, heads, {.history_only = true, .cache = repo::CacheUse::Read}));
  for (const Hash& d : descendants_in_order(history, hash)) {
    auto above = repo.store.load_change(d);
    if (!above) return store_err(std::move(above.error()));
    if (touches(*above, nodes))
      return fail_msg("change " + above->change_id.to_hex_prefix(8) + " depends on the split-off paths of " +
                      split.change_id.to_hex_prefix(8) + "; split it first");
  }

  SplitParts parts = split_by_nodes(split, nodes);
  if (parts.first_ops.empty() && parts.first_edits.empty()) return fail_msg(std::string(kPathsNotTouched));
  // With nothing left for the second part, the split change would have no content to keep under
  // its ChangeId.
  if (parts.second_ops.empty() && parts.second_edits.empty()) return fail_msg(std::string(kUseAbandon));

  Change first = part_record(split, first_part_message(split.message, paths), ChangeId::random(), ChangeKind::Normal);
  first.tree_ops = std::move(parts.first_ops);
  first.edits = std::move(parts.first_edits);
  first.deps = union_deps(split.deps, snapshot::dependencies_of(first, parent));
  // As the new version of the split change, this part takes over its kind and record version,
  // replacing the 3 that `part_record` sets.
  Change second = part_record(split, split.message, split.change_id, split.kind);
  second.version = split.version;
  second.tree_ops = std::move(parts.second_ops);
  second.edits = std::move(parts.second_edits);
  second.deps = union_deps(split.deps, snapshot::dependencies_of(second, parent));
  // Stored first: the second part may name it, and the rewrite loads the second part's history.
  VEK_TRY(auto first_hash, commit::store_change(repo, first));
  // The dependencies above were computed against `parent`, which lacks the first part, so this one
  // has to be added by hand. It must happen before the rewrite, as it alters the second part's
  // hash.
  if (parts.second_needs_first) second.deps = union_deps(second.deps, {first_hash});

  // Rewrites the changes above onto the second part in a planned view. The first part is added to
  // that view, not to the current one, so a single operation covers both.
  VEK_TRY(auto planned, rewrite_in_view(repo, cur.second.view, hash, second, parts.map));
  VEK_CHECK(add_head_in_view(repo, planned.view, first_hash, *planned.done.replacement));
  VEK_CHECK(record_view(repo, cur.first, std::move(planned.view), description));
  return SplitDone{first_hash, *planned.done.replacement, std::move(planned.done.notes)};
}

}  // namespace

// Looks at both renderings because a file the change deletes appears only in the parent's, and one
// it creates only in its own.
std::set<NodeId> split_off_nodes(std::span<const std::string> paths, const MaterializedState& parent,
                                 const MaterializedState& own, const Change& change) {
  std::set<NodeId> nodes;
  for (const MaterializedState* files : {&parent, &own})
    for (const auto& [path, f] : files->files)
      if (inspect::path_matches_any(paths, path)) nodes.insert(f.node);
  // Runs before the directories are added below. Otherwise every file the change creates in such a
  // directory would be drawn into the first part along with the named one.
  for (const TreeOp& op : change.tree_ops)
    if (op.tag == TreeOp::Tag::Create && nodes.contains(op.parent)) nodes.insert(op.node);
  if (nodes.empty()) return nodes;
  // A directory this change creates for a split-off file goes with it: the first part stands
  // on the parent state, which lacks the directory.
  std::unordered_map<NodeId, NodeId> created_in;
  for (const TreeOp& op : change.tree_ops)
    if (op.tag == TreeOp::Tag::Create) created_in.insert_or_assign(op.node, op.parent);
  // Climbs one level per pass until nothing is added. If the change creates x, x/y and x/y/f and f
  // is split off, the first pass adds y, the second x, and the third ends the loop. A directory
  // the change didn't create has no entry in `created_in`, so the climb stops below it.
  for (bool grew = true; grew;) {
    grew = false;
    for (const NodeId& n : std::vector<NodeId>(nodes.begin(), nodes.end())) {
      auto it = created_in.find(n);
      if (it != created_in.end() && created_in.contains(it->second) && nodes.insert(it->second).second) grew = true;
    }
  }
  return nodes;
}

// The operation's own node decides the part, not its parent. If the change creates directory d
// with files a and b and only a is split off, d goes with a while b stays, and b's parent then
// lies in the first part: that sets `second_needs_first`.
SplitParts split_by_nodes(const Change& change, const std::set<NodeId>& nodes) {
  SplitParts parts;
  std::unordered_map<std::uint32_t, std::uint32_t> first_at, second_at;
  // Records where each operation lands. With four operations of which 1 and 3 are split off,
  // `first_at` is {1: 0, 3: 1} and `second_at` is {0: 0, 2: 1}.
  for (std::uint32_t i = 0; i < change.tree_ops.size(); ++i) {
    const TreeOp& op = change.tree_ops[i];
    if (nodes.contains(op.node)) {
      first_at.emplace(i, static_cast<std::uint32_t>(parts.first_ops.size()));
      parts.first_ops.push_back(op);
    } else {
      second_at.emplace(i, static_cast<std::uint32_t>(parts.second_ops.size()));
      parts.second_ops.push_back(op);
      if ((op.tag == TreeOp::Tag::Create || op.tag == TreeOp::Tag::Move) && nodes.contains(op.parent))
        parts.second_needs_first = true;
    }
  }
  // Waits for the loop to finish so that both position maps are complete.
  renumber_own(parts.first_ops, first_at);
  renumber_own(parts.second_ops, second_at);
  for (const Edit& e : change.edits) (nodes.contains(e.node) ? parts.first_edits : parts.second_edits).push_back(e);

  // Whole files leave, so the atoms of the files that stay keep their numbers; the split-off
  // atoms have no counterpart, so nothing is remapped onto lines the second part lacks.
  parts.map = RewriteMap::identity(change);
  std::erase_if(parts.map.atoms, [&](const auto& kv) { return nodes.contains(kv.first.node); });
  // Operations do shift when others leave, so the identity entries are replaced by `second_at`.
  // Split-off operations get no entry, which marks them as having no counterpart.
  parts.map.ops.clear();
  for (const auto& [from, to] : second_at) parts.map.ops.emplace(from, to);
  return parts;
}

// Only the first line of the message is used, and a carriage return at its end is dropped: "Fix
// parser\r\nDetails" with paths a and b gives "Fix parser (part 1: a, b)". A message without a
// newline is taken whole.
std::string first_part_message(std::string_view message, std::span<const std::string> paths) {
  std::string_view subject = message.substr(0, message.find('\n'));
  if (subject.ends_with('\r')) subject.remove_suffix(1);
  return std::string(subject) + " (part 1: " + joined(paths, ", ") + ")";
}

// Expects `first` to be stored and `view` to hold the second part already. The view is changed in
// place; recording it is left to the caller.
Result<void> add_head_in_view(Repo& repo, View& view, const Hash& first, const Hash& second) {
  VEK_TRY(auto heads, repo.read_bookmark_state(view.bookmarks, repo.config.bookmark));
  heads.push_back(first);
  VEK_TRY(auto head_state, repo::load_state(repo, heads, {.history_only = true}));
  std::vector<Hash> new_heads = head_state.heads_of(heads);
  VEK_TRY(auto wc, working_copy_in(repo, view));
  // A working copy elsewhere keeps its base: its files hold nothing of the split change, and
  // the first part under it would show as an edit undoing it.
  VEK_TRY(auto old_base, repo::load_state(repo, wc.second.deps, {.history_only = true}));
  // The base is the working copy's dependencies and their history, so this asks whether it sits on
  // the second part, directly or further up.
  if (!old_base.contains_change(second)) return point_view(repo, view, std::move(new_heads), wc.first);
  std::vector<Hash> base = wc.second.deps;
  base.push_back(first);
  VEK_TRY(auto base_state, repo::load_state(repo, base, {.history_only = true}));
  // The working copy's record can't be altered in place, as its hash would change. A new one is
  // stored on the widened base and the view pointed at it.
  Change next = repo::new_working_copy_change(repo.config, base_state.heads_of(base), wc.second.message);
  auto next_id = repo.store.put_change(next);
  if (!next_id) return store_err(std::move(next_id.error()));
  return point_view(repo, view, std::move(new_heads), *next_id);
}

// Heads of the current bookmark are rebuilt from content; anything else has changes above it to
// carry over and goes through `split_other`.
Result<SplitDone> split(Repo& repo, const Hash& change, const std::vector<std::string>& paths) {
  if (paths.empty()) return fail_msg(std::string(kNamePathToSplit));
  auto header = repo.store.get_change_header(change);
  if (!header) return store_err(std::move(header.error()));
  const std::string description = "vek split " + header->change_id.to_hex_prefix(8) + " " + joined(paths, " ");
  VEK_TRY(auto heads, repo.current_bookmark_state());
  // A working copy on top doesn't stop a change from counting as a head here, since only the
  // bookmark's heads are searched.
  if (std::find(heads.begin(), heads.end(), change) != heads.end()) return split_head(repo, change, paths, description);
  return split_other(repo, change, paths, description);
}

}  // namespace vek::rewrite
