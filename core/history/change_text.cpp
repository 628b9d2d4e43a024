#include "core/history/change_text.hpp"

#include <map>

#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/snapshot/loaded_graph.hpp"
#include "core/snapshot/render_change.hpp"

namespace vek::history {

namespace {

// Whether an op of `change` on `node` can be kept: a node created by a change outside while
// the op's change is inside means two changes created it, and which one the cut-back tables
// would name cannot be told from these tables.
bool consistent(const TreeTables& t, const AncestorSet& within, const NodeId& node) {
  auto it = t.introducers.find(node);
  return it == t.introducers.end() || within.contains(it->second);
}

DeleterSet deleters_within(const DeleterSet& all, const AncestorSet& within) {
  DeleterSet out;
  for (const Hash& h : all)
    if (within.contains(h)) out.push_back(h);
  return out;
}

// The lines a change inserted into each node, numbered as a file graph numbers them: from 0
// per node, in edit order (the count wraps as the graph's does).
class InsertedLines {
 public:
  explicit InsertedLines(Change change) : change_(std::move(change)) {
    HashMap<NodeId, std::uint32_t> next;
    for (const Edit& e : change_.edits) {
      if (e.tag != Edit::Tag::Insert) continue;
      std::uint32_t& first = next[e.node];
      const auto count = static_cast<std::uint32_t>(e.lines.len());
      runs_[e.node].push_back({first, count, &e.lines});
      first += count;
    }
  }
  InsertedLines(InsertedLines&&) = delete;

  std::optional<ByteView> line(const NodeId& node, std::uint32_t index) const {
    auto it = runs_.find(node);
    if (it == runs_.end()) return std::nullopt;
    std::optional<ByteView> out;
    // A later insert numbered onto the same atom gives it its text, as in the graph.
    for (const Run& r : it->second)
      if (std::uint32_t k = index - r.first; k < r.count) out = r.lines->line(k);
    return out;
  }

 private:
  struct Run {
    std::uint32_t first = 0, count = 0;
    const Lines* lines = nullptr;
  };
  Change change_;
  HashMap<NodeId, std::vector<Run>> runs_;
};

}  // namespace

std::optional<TreeTables> tables_within(const TreeTables& t, const AncestorSet& within) {
  TreeTables out;
  for (const auto& [node, kind] : t.nodes) {
    auto intro = t.introducers.find(node);
    if (intro == t.introducers.end()) return std::nullopt;
    if (!within.contains(intro->second)) continue;
    out.nodes.emplace(node, kind);
    out.introducers.emplace(node, intro->second);
  }
  for (const auto& [op, p] : t.placements) {
    if (!within.contains(op.change)) continue;
    if (!consistent(t, within, p.node)) return std::nullopt;
    out.store_placement(op, p);
  }
  for (const auto& [op, m] : t.modes) {
    if (!within.contains(op.change)) continue;
    if (!consistent(t, within, m.node)) return std::nullopt;
    out.store_mode(op, m);
  }
  for (const auto& [op, all] : t.deleted_placements)
    if (DeleterSet kept = deleters_within(all, within); !kept.empty()) out.deleted_placements.emplace(op, std::move(kept));
  for (const auto& [op, all] : t.deleted_modes)
    if (DeleterSet kept = deleters_within(all, within); !kept.empty()) out.deleted_modes.emplace(op, std::move(kept));
  out.refresh_all();
  return out;
}

Result<std::optional<std::string>> change_text_below(Repo& repo, const State& state, const Change& change) {
  using None = std::optional<std::string>;
  if (change.deps.empty()) return None{};
  // The state before the change: its dependencies and everything below them, in one walk.
  for (const Hash& d : change.deps)
    if (!state.contains_change(d)) return None{};
  auto before = std::make_unique<AncestorSet>();
  std::vector<Hash> work = change.deps;
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (!before->insert(h).second) continue;
    if (const ChangeMeta* meta = state.change(h)) work.insert(work.end(), meta->deps.begin(), meta->deps.end());
  }

  auto tables = tables_within(state.tree.tables(), *before);
  if (!tables) return None{};
  const TreeGraph tree = TreeGraph::from_tables(std::move(*tables));

  // Each change whose lines this one deletes is read once; lines of changes outside the state
  // before it are unknown there, as they would be in its file graphs.
  std::map<Hash, std::unique_ptr<InsertedLines>> inserted;
  for (const Edit& e : change.edits) {
    if (e.tag != Edit::Tag::Delete) continue;
    for (const AtomRange& r : e.atoms) {
      if (r.from >= snapshot::rendered_end(r) || !before->contains(r.change) || inserted.contains(r.change)) continue;
      auto c = repo.store.load_change(r.change);
      if (!c) return std::unexpected(Error::from_store(std::move(c.error())));
      inserted.emplace(r.change, std::make_unique<InsertedLines>(std::move(*c)));
    }
  }
  auto line_text = [&](const NodeId& node, const AtomId& atom) -> std::optional<ByteView> {
    auto it = inserted.find(atom.change);
    if (it == inserted.end()) return std::nullopt;
    return it->second->line(node, atom.index);
  };
  return None(snapshot::file_changes(change, line_text, *tree.view().entries));
}

}  // namespace vek::history
