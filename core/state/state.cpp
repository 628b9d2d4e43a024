#include "core/state/state.hpp"

#include <algorithm>
#include <tuple>

#include "core/error/unreachable.hpp"
#include "core/state/ancestry.hpp"

namespace vek {

struct State::AncestorCache {
  std::mutex mu;
  HashMap<Hash, std::shared_ptr<const AncestorSet>> sets;
  std::shared_ptr<const AncestryIndex> index;
  std::mutex index_mu;  // held while the index is built
};

namespace {

// The state's ancestry index, built once and kept in its cache. Built under a lock of its own,
// so the cache's lock is never held for the build and the threads of a parallel render wait for
// one build rather than each making its own. One built for another number of changes (a copy
// that dropped some since) is built again.
template <class Cache>
std::shared_ptr<const AncestryIndex> ancestry_index(Cache* cache, const State::ChangeMap& changes) {
  auto fits = [&](const std::shared_ptr<const AncestryIndex>& i) { return i && i->at.size() == changes.size(); };
  if (!cache) return AncestryIndex::build(changes);
  std::shared_ptr<const AncestryIndex> index;
  {
    std::lock_guard lock(cache->mu);
    index = cache->index;
  }
  if (fits(index)) return index;
  std::lock_guard building(cache->index_mu);
  {
    std::lock_guard lock(cache->mu);
    index = cache->index;
  }
  if (fits(index)) return index;
  index = AncestryIndex::build(changes);
  std::lock_guard lock(cache->mu);
  cache->index = index;
  return index;
}

}  // namespace

State::State() : cache_(std::make_unique<AncestorCache>()) {}
State::~State() = default;

State::State(State&& o) noexcept
    : changes(std::move(o.changes)),
      graphs(std::move(o.graphs)),
      replaces(std::move(o.replaces)),
      tree(std::move(o.tree)),
      deferred(std::move(o.deferred)),
      built(std::move(o.built)),
      cache_(std::move(o.cache_)) {}

State& State::operator=(State&& o) noexcept {
  if (this != &o) {
    changes = std::move(o.changes);
    graphs = std::move(o.graphs);
    replaces = std::move(o.replaces);
    tree = std::move(o.tree);
    deferred = std::move(o.deferred);
    built = std::move(o.built);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

State State::new_history_only() {
  State s;
  s.deferred.emplace();
  return s;
}

State State::new_full() { return State(); }

State State::clone() const {
  // The maps share their entries with this state until either writes them (cow_map.hpp).
  State s;
  s.tree = tree;
  s.changes = changes;
  s.graphs = graphs;
  s.replaces = replaces;
  s.deferred = deferred;
  s.built = built;
  return s;
}

void State::clear_ancestors() {
  if (!cache_) cache_ = std::make_unique<AncestorCache>();
  std::lock_guard lock(cache_->mu);
  cache_->sets.clear();
  cache_->index.reset();
}

std::vector<Hash> State::heads() const {
  AncestorSet named = state::collect_all_dependencies(*this);
  std::vector<Hash> out;
  for (const auto& [h, meta] : changes)
    if (!named.contains(h)) out.push_back(h);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Hash> State::heads_of(std::span<const Hash> hashes) const {
  const std::vector<Hash> given = hash::sorted_unique(std::vector<Hash>(hashes.begin(), hashes.end()));
  std::vector<Hash> out;
  // By positions, and only down to the lowest generation given: below it nothing given can be
  // reached. Asked twice of one state (a load checks the cache file's heads, then the snapshot
  // takes them), the index is built once.
  std::shared_ptr<const AncestryIndex> index;
  std::vector<std::uint32_t> at;
  at.reserve(given.size());
  std::uint32_t floor = UINT32_MAX;
  for (const Hash& h : given) {
    // An index that fits holds exactly the state's changes (it is built again once their
    // count differs), so it alone says whether one is held.
    if (!index) index = ancestry_index(cache_.get(), changes);
    auto it = index->at.find(h);
    if (it == index->at.end()) break;
    at.push_back(it->second);
    floor = std::min(floor, index->gen[it->second]);
  }
  if (at.size() != given.size()) {
    // A change the state lacks is a head unless a held change names it, which the index
    // leaves out: walked by hash.
    std::vector<Hash> work = state::collect_dependencies(*this, hashes);
    AncestorSet visited;
    while (!work.empty()) {
      Hash h = work.back();
      work.pop_back();
      if (!visited.insert(h).second) continue;
      if (auto it = changes.find(h); it != changes.end())
        work.insert(work.end(), it->second->deps.begin(), it->second->deps.end());
    }
    for (const auto& h : given)
      if (!visited.contains(h)) out.push_back(h);
    return out;
  }
  if (given.empty()) return out;
  const AncestryIndex& x = *index;
  std::vector<char> seen(x.gen.size(), 0);
  std::vector<std::uint32_t> work;
  auto push_deps = [&](std::uint32_t p) {
    for (std::uint32_t k = x.first[p]; k < x.first[p + 1]; ++k) {
      const std::uint32_t d = x.deps[k];
      if (seen[d] == 0 && x.gen[d] >= floor) {
        seen[d] = 1;
        work.push_back(d);
      }
    }
  };
  for (std::uint32_t p : at) push_deps(p);
  while (!work.empty()) {
    const std::uint32_t p = work.back();
    work.pop_back();
    push_deps(p);
  }
  std::size_t i = 0;
  for (const Hash& h : given)
    if (seen[at[i++]] == 0) out.push_back(h);
  return out;
}

std::shared_ptr<const AncestorSet> State::ancestors(const Hash& hash) const {
  if (cache_) {
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->sets.find(hash); it != cache_->sets.end()) return it->second;
  }
  // The walk runs without the lock; two threads may both compute a set, and both are equal.
  auto set = std::make_shared<AncestorSet>();
  std::vector<Hash> work;
  if (auto it = changes.find(hash); it != changes.end()) work = it->second->deps;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!set->insert(h).second) continue;
    if (auto it = changes.find(h); it != changes.end())
      work.insert(work.end(), it->second->deps.begin(), it->second->deps.end());
  }
  std::shared_ptr<const AncestorSet> shared = std::move(set);
  if (cache_) {
    std::lock_guard lock(cache_->mu);
    cache_->sets.insert_or_assign(hash, shared);
  }
  return shared;
}

namespace {

// Whether a descends from b as their own dependency lists tell: a lists b, or b lists a (then a
// cannot depend on b as well, since a change's hash covers its dependencies); none otherwise.
std::optional<bool> directly_related(const State::ChangeMap& changes, const Hash& a, const Hash& b) {
  auto lists = [&](const Hash& of, const Hash& dep) {
    auto it = changes.find(of);
    return it != changes.end() && std::find(it->second->deps.begin(), it->second->deps.end(), dep) != it->second->deps.end();
  };
  if (lists(a, b)) return true;
  if (lists(b, a)) return false;
  return std::nullopt;
}

}  // namespace

bool State::descends_from(const Hash& a, const Hash& b) const {
  if (a == b) return true;
  std::shared_ptr<const AncestryIndex> index;
  if (cache_) {
    std::lock_guard lock(cache_->mu);
    if (auto it = cache_->sets.find(a); it != cache_->sets.end()) return it->second->contains(b);
    index = cache_->index;
  }
  if (!index || index->at.size() != changes.size()) {
    // Until a question needs it, the index (every change of the history hashed and placed) is
    // not built: ordering a file mostly asks of a deleter and the change of a line beside it,
    // where one of them lists the other among its dependencies.
    if (auto direct = directly_related(changes, a, b)) return *direct;
    index = ancestry_index(cache_.get(), changes);
  }
  if (auto reached = index->reaches(a, b)) return *reached;
  // A change the state lacks: it depends on nothing here, or it is a dependency the state
  // lacks, which only the set of ancestors names.
  if (!changes.contains(a)) return false;
  return ancestors(a)->contains(b);
}

const ChangeMeta* State::change(const Hash& hash) const {
  auto it = changes.find(hash);
  return it == changes.end() ? nullptr : it->second.get();
}

std::optional<MissingDependency> State::missing_dependency() const {
  for (const auto& [h, meta] : changes)
    for (const auto& d : meta->deps)
      if (!changes.contains(d)) return MissingDependency{d, h};
  return std::nullopt;
}

std::string State::change_label(const Hash& hash) const {
  const ChangeMeta* m = change(hash);
  if (!m) return "#" + hash.to_hex_prefix(12);
  std::string_view first = m->message;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) {
    first = first.substr(0, nl);
    if (first.ends_with('\r')) first.remove_suffix(1);
  }
  std::string out = m->change_id.to_hex_prefix(8);
  out += " \"";
  out += first;
  out += '"';
  return out;
}

const FileGraph* State::file_graph(const NodeId& node) const {
  if (deferred && deferred->contains(node))
    VEK_UNREACHABLE("file graph " + node.to_hex_prefix(12) +
                       " of a history-only state was not loaded (State::load_graphs)");
  auto it = graphs.find(node);
  return it == graphs.end() ? nullptr : it->second.get();
}

std::pair<std::vector<TreeProblem>, std::shared_ptr<const TreeEntries>> State::tree_entries() const {
  const TreeView& v = tree.view();
  return {v.problems, v.entries};
}

namespace state {

std::optional<Hash> latest_change(const State& state, std::span<const Hash> hashes) {
  std::optional<Hash> best;
  const ChangeMeta* best_meta = nullptr;
  for (const auto& h : hashes) {
    const ChangeMeta* m = state.change(h);
    if (!m) continue;
    if (!best || std::tie(m->wall, m->logical, h) > std::tie(best_meta->wall, best_meta->logical, *best)) {
      best = h;
      best_meta = m;
    }
  }
  return best;
}

AncestorSet collect_all_dependencies(const State& state) {
  AncestorSet out;
  for (const auto& [h, meta] : state.changes) out.insert(meta->deps.begin(), meta->deps.end());
  return out;
}

std::vector<Hash> collect_dependencies(const State& state, std::span<const Hash> hashes) {
  std::vector<Hash> out;
  for (const auto& h : hashes)
    if (const ChangeMeta* m = state.change(h)) out.insert(out.end(), m->deps.begin(), m->deps.end());
  return out;
}

}  // namespace state
}  // namespace vek
