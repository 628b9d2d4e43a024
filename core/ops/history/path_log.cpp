// The history of one file: by its tree node (following renames) or by a range of its lines
// (following them through the file's graph, deleted lines included).
#include <algorithm>
#include <functional>
#include <set>
#include <span>

#include "core/ops/history/history.hpp"
#include "core/ops/history/cached_touches.hpp"
#include "core/flat/change_table.hpp"
#include "core/flat/index.hpp"
#include "core/flat/tree_section.hpp"
#include "core/repo/cache_parts.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/state.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace {

std::optional<TreeEntry> entry_at(const State& state, std::string_view path) {
  auto [problems, entries] = state.tree_entries();
  auto it = entries->find(std::string(path));
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

// Whether the state of `heads` has the tree of the cached state file: the file's state lies
// below `heads` and the changes above it (read here, a few after a commit) touch no tree node,
// only file contents.
bool tree_as_in_file(Repo& repo, std::span<const Hash> file_heads_list, const flat::ChangeTable& table,
                     const std::vector<Hash>& heads) {
  const std::set<Hash> file_heads(file_heads_list.begin(), file_heads_list.end());
  std::set<Hash> reached, above;
  std::vector<Hash> stack(heads.begin(), heads.end());
  while (!stack.empty()) {
    const Hash h = stack.back();
    stack.pop_back();
    if (table.find(h) < table.size()) {
      if (file_heads.contains(h)) reached.insert(h);
      continue;
    }
    if (!above.insert(h).second) continue;
    auto c = repo.store.get_change_streamed(h);
    if (!c || !c->change.tree_ops.empty()) return false;
    stack.insert(stack.end(), c->change.deps.begin(), c->change.deps.end());
  }
  return reached.size() == file_heads.size();
}

// The node at `path` in the state of `heads`: from the tree section of the cached state file
// alone when the state of `heads` has that tree (its change records and file graphs stay
// undecoded, and of the stored flattened tree only the path's entry is read), else from the
// state loaded for history only. None when the path is not there.
Result<std::optional<NodeId>> node_at(Repo& repo, const std::vector<Hash>& heads, std::string_view path) {
  auto file = heads.empty() ? nullptr : repo::cache_file_in_parts(repo);
  const flat::ChangeTable* table = file && !file->heads.empty() ? file->change_table() : nullptr;
  if (table != nullptr && tree_as_in_file(repo, file->heads, *table, heads)) {
    if (auto entry = flat::find_stored_view_entry(file->body, table->end(), path, file->voucher()))
      return std::optional<NodeId>(entry->node);
    // Not found that way: the whole stored tree tells whether the path is there.
    if (file->vouch(file->body))
      if (auto tree = flat::read_index_tree(file->body, table->end(), file->owner)) {
        const TreeEntries& entries = *tree->view().entries;
        auto it = entries.find(std::string(path));
        if (it == entries.end()) return std::optional<NodeId>{};
        return std::optional<NodeId>(it->second.node);
      }
  }
  auto state = repo::load_state(repo, heads, {.cache = repo::CacheUse::Read});
  if (!state) return std::unexpected(std::move(state.error()));
  auto entry = entry_at(*state, path);
  if (!entry) return std::optional<NodeId>{};
  return std::optional<NodeId>(entry->node);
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
  // The changes the cached state file holds are told from its records of the node; only the
  // others (the working-copy change, changes above the file's state) are read.
  std::optional<CachedTouches> cached = history::touches_from_cache(repo, node);
  std::vector<char> keep(entries.size(), 0);
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Hash& h = entries[i].hash;
    if (cached && cached->table->find(h) < cached->table->size()) {
      // A change that could not be read is left out, as the read below leaves it out.
      keep[i] = cached->touching.contains(h) && repo.store.contains(h) ? 1 : 0;
      continue;
    }
    to_read.push_back(i);
  }
  // A change names a node it touches by its 16 bytes, held whole in one byte string of the
  // stored body: a body without them is passed over undecoded, and only the few that hold them
  // are decoded to be sure. Each body is searched on the thread that read it and let go at
  // once, so that a long history never holds more than one body a thread, and the threads
  // never wait for one another between batches.
  const std::span<const std::uint8_t> needle(node.bytes.data(), node.bytes.size());
  const std::boyer_moore_horspool_searcher search(needle.begin(), needle.end());
  std::vector<Hash> ids;
  ids.reserve(to_read.size());
  for (std::size_t i : to_read) ids.push_back(entries[i].hash);
  repo.store.read_each(ids, [&](std::size_t k, StoreResult<StoredObject>&& object) {
    // A change that cannot be read (a lazy repository without its remote) is left out rather
    // than failing the whole log.
    if (!object || object->kind != ObjectKind::Change) return;
    const Bytes& body = object->body;
    if (std::search(body.begin(), body.end(), search) == body.end()) return;
    auto c = Change::decode_streamed(body, ids[k]);
    keep[to_read[k]] = c && touches(c->change, node) ? 1 : 0;
  });
  std::vector<HistoryEntry> out;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (keep[i] != 0) out.push_back(entries[i]);
  return out;
}

Result<std::vector<HistoryEntry>> history::log(Repo& repo, std::string_view path) {
  auto bookmark_heads = repo.current_bookmark_state();
  if (!bookmark_heads) return std::unexpected(std::move(bookmark_heads.error()));
  if (repo.bare) return bookmark_log(repo, path, *bookmark_heads);
  // The cached state file is read and checked once for the listing and the path's node.
  repo::KeepCacheFile keep(repo);
  auto history = working_copy_history(repo);
  if (!history) return std::unexpected(std::move(history.error()));
  auto wc = repo.working_copy_change();
  if (!wc) return std::unexpected(std::move(wc.error()));

  // Only the path's node is wanted from the two states, and the tree alone gives it: no file
  // is rendered.
  std::optional<NodeId> node;
  for (const std::vector<Hash>* heads : {&wc->second.deps, &*bookmark_heads}) {
    auto found = node_at(repo, *heads, path);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      node = **found;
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
