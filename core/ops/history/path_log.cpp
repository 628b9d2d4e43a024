// The history of one file: by its tree node (following renames) or by a range of its lines
// (following them through the file's graph, deleted lines included).
#include <set>

#include "core/ops/history/history.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

std::optional<TreeEntry> entry_at(const State& state, std::string_view path) {
  auto [problems, entries] = state.tree_entries();
  auto it = entries->find(std::string(path));
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

bool touches(const Change& c, const NodeId& node) {
  for (const TreeOp& op : c.tree_ops)
    if (op.node == node) return true;
  for (const Edit& e : c.edits)
    if (e.node == node) return true;
  return false;
}

}  // namespace

std::vector<HistoryEntry> history::filter_touching_node(Repo& repo, const std::vector<HistoryEntry>& entries,
                                                        const NodeId& node) {
  std::vector<HistoryEntry> out;
  for (const HistoryEntry& e : entries) {
    // A change that cannot be read (a lazy repository without its remote) is left out rather
    // than failing the whole log.
    auto c = repo.store.get_change_streamed(e.hash);
    if (c && touches(c->change, node)) out.push_back(e);
  }
  return out;
}

Result<std::vector<HistoryEntry>> history::log(Repo& repo, std::string_view path) {
  auto bookmark_heads = repo.current_bookmark_state();
  if (!bookmark_heads) return std::unexpected(std::move(bookmark_heads.error()));
  if (repo.bare) return bookmark_log(repo, path, *bookmark_heads);
  auto history = working_copy_history(repo);
  if (!history) return std::unexpected(std::move(history.error()));
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));

  // Only the path's node is wanted from the two states, and the tree alone gives it: the
  // states are loaded for history only, without rendering any file.
  std::optional<NodeId> node;
  for (const std::vector<Hash>* heads : {&wc->second.deps, &*bookmark_heads}) {
    auto state = repo::load_state(repo, *heads, {.cache = repo::CacheUse::Read});
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto entry = entry_at(*state, path)) {
      node = entry->node;
      break;
    }
  }
  if (!node) return fail_msg(std::string(path) + " is not tracked");
  return filter_touching_node(repo, *history, *node);
}

Result<std::vector<HistoryEntry>> history::bookmark_log(Repo& repo, std::string_view path,
                                                        const std::vector<Hash>& heads) {
  auto state = repo::load_state(repo, heads, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  return path_history_in_state(repo, *state, path);
}

Result<std::vector<HistoryEntry>> history::path_history_in_state(Repo& repo, const State& state,
                                                                 std::string_view path) {
  auto entry = entry_at(state, path);
  if (!entry) return fail_msg(std::string(path) + " is not in that state");
  return filter_touching_node(repo, state_history(state), entry->node);
}

Result<std::vector<HistoryEntry>> history::line_log(Repo& repo, const std::vector<Hash>& heads, std::string_view path,
                                                    std::uint64_t first, std::uint64_t last) {
  if (first == 0 || first > last)
    return fail_msg("lines " + std::to_string(first) + "," + std::to_string(last) +
                    ": expected FIRST,LAST from 1 with FIRST \u2264 LAST");
  auto state = repo::load_state(repo, heads, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  auto entry = entry_at(*state, path);
  if (!entry) return fail_msg(std::string(path) + " is not in that state");

  std::vector<std::pair<AtomId, Bytes>> lines;
  const FileGraph* graph = nullptr;
  if (entry->kind == NodeKind::File && !entry->mode.opaque) {
    const NodeId nodes[] = {entry->node};
    RepoBlobSource blobs(repo, RepoBlobSource::Kept::OfferAndKeep);
    if (auto loaded = state->load_graphs_of(nodes, blobs); !loaded)
      return std::unexpected(Error::from_object(std::move(loaded.error())));
    lines = state->file_lines_with_vertices(entry->node);
    graph = state->file_graph(entry->node);
  }
  if (lines.size() < last || !graph)
    return fail_msg(std::string(path) + " has " + std::to_string(lines.size()) + " lines; asked for " +
                    std::to_string(first) + "," + std::to_string(last));

  const AtomId& a = lines[first - 1].first;
  const AtomId& b = lines[last - 1].first;
  std::vector<AtomId> atoms = graph->atoms_between(a, b);
  // Both ends count even when no edge path joins them (two sides of a conflict).
  atoms.push_back(a);
  atoms.push_back(b);
  std::set<Hash> changes;
  for (const AtomId& id : atoms) changes.insert(id.change);
  for (const Hash& h : graph->deleters_of(atoms)) changes.insert(h);

  std::vector<HistoryEntry> out;
  for (HistoryEntry& e : state_history(*state))
    if (changes.contains(e.hash)) out.push_back(std::move(e));
  return out;
}

}  // namespace vek
