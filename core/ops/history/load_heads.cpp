#include "core/ops/history/load_heads.hpp"

#include <map>

#include "core/ops/history/cached_base.hpp"
#include "core/repo/repo.hpp"
#include "core/state/apply_order.hpp"

namespace vek::history {

Result<State> load_heads(Repo& repo, const std::vector<Hash>& heads, bool history_only, bool use_cache) {
  // The working copy's base is asked about most: its state is cached, whole or but for the
  // changes recorded since the cache was written.
  if (history_only && use_cache) {
    auto cached = cached_heads_state(repo, heads);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) return std::move(**cached);
  }
  auto loaded = repo.load_state(heads, history_only);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  State state = history_only ? State::new_history_only() : State::new_full();

  // Every reachable change read once, then applied dependencies first.
  std::map<Hash, StreamedChange> read;
  std::vector<Hash> todo = heads;
  while (!todo.empty()) {
    Hash h = todo.back();
    todo.pop_back();
    if (read.contains(h)) continue;
    StreamedChange r;
    if (history_only) {
      auto c = repo.store.get_change_streamed(h);
      if (!c) return std::unexpected(Error::from_store(std::move(c.error())));
      r.change = std::move(c->change);
      r.texts = std::move(c->texts);
    } else {
      auto c = repo.store.load_change(h);
      if (!c) return std::unexpected(Error::from_store(std::move(c.error())));
      r.change = std::move(*c);
    }
    for (const Hash& d : r.change.deps) todo.push_back(d);
    read.emplace(h, std::move(r));
  }
  state::apply_dependencies_first(state, read);
  if (auto missing = state.missing_dependency())
    return std::unexpected(Error::state(missing->change, missing->dependency));
  return state;
}

}  // namespace vek::history
