// The import's base states: each commit starts from a state kept for the commit the plan names
// (taken over or copied), or from one rebuilt from the stored changes, and adds the changes of
// its other parents' lines that the start lacks.
#include <algorithm>

#include "core/error/unreachable.hpp"
#include "core/ops/git/importer.hpp"
#include "core/ops/git/runner.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"

namespace vek::git {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

void note_nodes(const Change& change, NodeSet& touched) {
  for (const TreeOp& op : change.tree_ops) touched.insert(op.node);
  for (const Edit& e : change.edits) touched.insert(e.node);
}

}  // namespace

const std::string& Importer::diff_base(std::size_t i) const {
  const BaseStep& step = plan.steps[i];
  return step.from ? entries[*step.from].sha : entries[i].parents.front();
}

// The commits reachable from `from` and from none of `excluded`, oldest first.
std::vector<std::size_t> Importer::reachable(const std::vector<std::size_t>& from,
                                             const std::vector<std::size_t>& excluded) const {
  std::vector<std::size_t> out = *reachable_only(parents, from, excluded);
  std::reverse(out.begin(), out.end());
  return out;
}

Result<void> Importer::apply_imported_change(State& state, NodeSet& touched, const Hash& h) {
  if (state.contains_change(h)) return {};
  if (state.history_only()) {
    auto streamed = repo.store.get_change_streamed(h);
    if (!streamed) return store_err(std::move(streamed.error()));
    bool needs_texts = false;
    for (const Edit& e : streamed->change.edits)
      if (state.graphs.contains(e.node)) needs_texts = true;
    if (!needs_texts) {
      note_nodes(streamed->change, touched);
      state.apply_change(h, streamed->change, streamed->texts);
      return {};
    }
  }
  auto full = repo.store.get_change(h);
  if (!full) return store_err(std::move(full.error()));
  note_nodes(full->first, touched);
  state.apply_change(h, full->first);
  return {};
}

// The changes that carry the commits, each commit's after those of its ancestors: an imported
// commit's change, or every change of a state exported as that commit.
Result<void> Importer::apply_commits(State& state, const std::vector<std::size_t>& commits, NodeSet& touched) {
  for (std::size_t i : commits) {
    const std::string& sha = entries[i].sha;
    if (auto c = marks.changes_by_commit.find(sha); c != marks.changes_by_commit.end()) {
      if (auto r = apply_imported_change(state, touched, c->second); !r) return r;
    } else if (auto s = marks.states_by_commit.find(sha); s != marks.states_by_commit.end()) {
      auto state_heads = repo.store.get_state(s->second);
      if (!state_heads) return store_err(std::move(state_heads.error()));
      auto list = repo.missing_changes(*state_heads, {});
      if (!list) return std::unexpected(std::move(list.error()));
      for (const Hash& h : *list)
        if (auto r = apply_imported_change(state, touched, h); !r) return r;
    }
  }
  return {};
}

// The state of a commit and its ancestors from the stored changes alone, through the one state
// loader: a later fetch finds it in the workspace's cached state or a checkpoint, reading only
// what lies above it.
Result<State> Importer::rebuild(std::size_t commit) {
  std::vector<Hash> carried;
  for (std::size_t i : reachable({commit}, {})) {
    const std::string& sha = entries[i].sha;
    if (auto c = marks.changes_by_commit.find(sha); c != marks.changes_by_commit.end()) {
      carried.push_back(c->second);
    } else if (auto s = marks.states_by_commit.find(sha); s != marks.states_by_commit.end()) {
      auto state_heads = repo.store.get_state(s->second);
      if (!state_heads) return store_err(std::move(state_heads.error()));
      carried.insert(carried.end(), state_heads->begin(), state_heads->end());
    }
  }
  if (carried.empty()) return State::new_history_only();
  return repo::load_state(repo, hash::sorted_unique(std::move(carried)),
                          {.history_only = true, .cache = repo::CacheUse::Read});
}

Result<StartingBase> Importer::base_of(std::size_t i) {
  auto span = timings::now_if_enabled();
  const GitLogEntry& e = entries[i];
  StartingBase out;
  if (e.parents.empty()) return out;
  if (e.parents.size() >= 2) ++summary.merges;
  const BaseStep& step = plan.steps[i];
  std::size_t start;
  if (step.from) {
    auto it = kept.find(*step.from);
    if (it == kept.end()) VEK_UNREACHABLE("the import's plan names a base it did not keep");
    if (step.take) {
      out.state = std::move(it->second.state);
      out.listing = std::move(it->second.listing);
      kept.erase(it);
      timings::record_since(span, "git import:   bases taken");
    } else {
      out.state = it->second.state.clone();
      out.listing = it->second.listing;
      timings::record_since(span, "git import:   bases copied");
    }
    start = *step.from;
  } else {
    auto listed = ls_tree(dir, e.parents.front());
    if (!listed) return std::unexpected(std::move(listed.error()));
    out.listing = std::move(*listed);
    ++rebuilt;
    // A first parent outside the log (a shallow history) leaves an empty start.
    if (parents[i].empty() || entries[parents[i].front()].sha != e.parents.front()) return out;
    start = parents[i].front();
    auto state = rebuild(start);
    if (!state) return std::unexpected(std::move(state.error()));
    out.state = std::move(*state);
    timings::record_since(span, "git import:   bases rebuilt");
  }
  if (auto r = apply_commits(out.state, reachable(parents[i], {start}), out.touched); !r)
    return std::unexpected(std::move(r.error()));
  timings::record_since(span, "git import:   other lines");
  return out;
}

void Importer::after(std::size_t i, State state, GitTreeListing listing) {
  if (!plan.steps[i].release.empty()) {
    auto gone = std::make_shared<std::vector<KeptBase>>();
    for (std::size_t r : plan.steps[i].release)
      if (auto it = kept.find(r); it != kept.end()) {
        gone->push_back(std::move(it->second));
        kept.erase(it);
      }
    dropping.start(true, [gone] { gone->clear(); });
  }
  if (plan.steps[i].keep) kept.insert_or_assign(i, KeptBase{std::move(state), std::move(listing)});
  else if (i + 1 == entries.size()) tip_state = std::move(state);
}

}  // namespace vek::git
