// Rebase: the target state's files, the same files with the change applied, and the change
// builder finding the edits between them; then the recorded rewrite of the descendants, and the
// working copy's files brought to its rewritten change when it sat above.
#include "core/ops/rewrite/rebase.hpp"

#include <algorithm>
#include <set>

#include "core/error/try.hpp"
#include "core/objects/clock.hpp"
#include "core/ops/rewrite/record.hpp"
#include "core/ops/rewrite/target_files.hpp"
#include "core/ops/rewrite/working_files.hpp"
#include "core/ops/snapshot/builder.hpp"
#include "core/ops/snapshot/dependencies.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/tree/problem_text.hpp"

namespace vek::rewrite {

namespace {

std::string conflicted_error(const std::string& path, const Hash& change) {
  return path +
         " would be conflicted, and a rebased change cannot hold a conflict. To resolve it in the working copy, "
         "merge the target in instead: on the bookmark holding #" +
         change.to_hex_prefix(12) + ", run vek merge with the target bookmark, fix the marked files and vek commit";
}

std::string tree_conflict_error(const tree::ProblemText& text, const Hash& change) {
  return text.what +
         "; a rebased change cannot hold that conflict. To resolve it in the working copy, merge the target in "
         "instead: on the bookmark holding #" +
         change.to_hex_prefix(12) + ", run vek merge with the target bookmark, " +
         (text.todo.empty() ? "then see vek status" : text.todo);
}

bool involves(const TreeProblem& p, const NodeId& node) {
  return p.node == node || std::find(p.nodes.begin(), p.nodes.end(), node) != p.nodes.end();
}

// A tree conflict the rebased change would hold: one that applying the change makes (a name
// added on both sides, a directory removed under a file added, ...), or one of the target that
// a changed path takes part in. Its conflict copies are paths like any other to the change
// builder, which would record them as such.
std::optional<std::string> tree_conflict(const State& target, const MaterializedState& target_files,
                                         const State& applied, const MaterializedState& applied_files,
                                         const std::vector<std::string>& changed, const Hash& change) {
  const auto& before = target_files.problems;
  for (const TreeProblem& p : applied_files.problems)
    if (std::find(before.begin(), before.end(), p) == before.end())
      return tree_conflict_error(
          tree::ProblemTexts(applied.tree, *applied_files.entries, applied_files.problems).of(p), change);
  if (before.empty()) return std::nullopt;
  for (const std::string& path : changed)
    for (const auto* files : {&target_files, &applied_files}) {
      auto e = files->entries->find(path);
      if (e == files->entries->end()) continue;
      for (const TreeProblem& p : files->problems)
        if (involves(p, e->second.node)) {
          const State& state = files == &target_files ? target : applied;
          return tree_conflict_error(tree::ProblemTexts(state.tree, *files->entries, files->problems).of(p), change);
        }
    }
  return std::nullopt;
}

}  // namespace

Result<Amended> rebase(Repo& repo, const Hash& hash, const std::vector<Hash>& onto) {
  auto read = repo.store.load_change(hash);
  if (!read) return std::unexpected(Error::from_store(std::move(read.error())));
  const Change old = std::move(*read);
  if (old.kind == ChangeKind::WorkingCopy) return fail_msg(std::string(kRebaseWorkingCopy));
  VEK_TRY(auto target, repo::load_state(repo, onto, {.history_only = false}));
  if (target.contains_change(hash)) return fail_msg("#" + hash.to_hex_prefix(12) + " is already part of the target state");
  const std::vector<Hash> heads = hash::sorted_unique(target.heads_of(onto));
  const MaterializedState target_files = target.materialize();

  State applied = target.clone();
  if (!applied.add_change_hashed(hash, old))
    return fail_msg("the target state lacks dependencies of #" + hash.to_hex_prefix(12) +
                    "; rebase onto a state that has them");
  const MaterializedState applied_files = applied.materialize();
  const std::vector<std::string> changed = differing_paths(target_files, applied_files);
  for (const std::string& path : changed) {
    for (const MaterializedState* files : {&target_files, &applied_files}) {
      auto it = files->files.find(path);
      if (it != files->files.end() && it->second.is_conflicted()) return fail_msg(conflicted_error(path, hash));
    }
  }
  if (auto clash = tree_conflict(target, target_files, applied, applied_files, changed, hash))
    return fail_msg(std::move(*clash));

  const std::set<std::string> changed_set(changed.begin(), changed.end());
  ScanMap tree;
  snapshot::CreatedByPath keep_nodes;
  for (const auto& [path, f] : target_files.files) {
    if (changed_set.contains(path)) continue;
    VEK_TRY(auto entry, target_entry(repo, path, f, target_files));
    if (entry) tree.emplace(path, std::move(*entry));
  }
  for (const std::string& path : changed) {
    auto it = applied_files.files.find(path);
    if (it == applied_files.files.end()) continue;
    keep_nodes.insert_or_assign(path, std::pair{it->second.node, it->second.kind});
    // A content that cannot be read stops the rebase: leaving the path out would delete it.
    VEK_TRY(auto entry, target_entry(repo, path, it->second, target_files));
    if (entry) tree.emplace(path, std::move(*entry));
  }

  std::optional<snapshot::BuildOutput> built;
  {
    // Deletions and renames outside a sparse filter are the change's too.
    FilterAside aside(repo);
    VEK_TRY(auto out, snapshot::build_change_plain(repo, target, target_files, keep_nodes, tree));
    built.emplace(std::move(out));
  }
  if (built->tree_ops.empty() && built->edits.empty()) return fail_msg(std::string(kRebaseEmpty));

  Change next;
  next.version = 3;
  next.change_id = old.change_id;
  next.author = old.author;
  next.message = old.message;
  next.hlc = Hlc{objects::now_ms(), 0};
  next.kind = built->touches_conflict ? ChangeKind::Resolution : ChangeKind::Normal;
  next.tree_ops = std::move(built->tree_ops);
  next.edits = std::move(built->edits);
  std::vector<Hash> deps = heads;
  for (const Hash& h : snapshot::dependencies_of(next, target)) deps.push_back(h);
  deps.insert(deps.end(), built->extra_deps.begin(), built->extra_deps.end());
  next.deps = hash::sorted_unique(std::move(deps));

  std::string description = "vek rebase " + old.change_id.to_hex_prefix(8) + " --onto";
  for (const Hash& h : heads) description += " " + h.to_hex_prefix(12);
  VEK_TRY(auto done, rewrite_with_files(repo, hash, next, RewriteMap::by_content(old, next), description));
  return Amended{*done.replacement, std::move(done.notes)};
}

}  // namespace vek::rewrite
