// The changes that touch one node, told from what the cached state file stores of the node.
#include "core/ops/history/cached_touches.hpp"

#include "core/flat/index.hpp"
#include "core/graph/file_graph.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/state/deferred.hpp"
#include "core/tree/stored_tables.hpp"

namespace vek::history {

// Gathers the set in two passes over the file, tree tables first and then the node's own record.
// Whatever cannot be read gives none rather than a partial set, so a caller never takes a short
// answer for the whole one.
std::optional<CachedTouches> touches_from_cache(Repo& repo, const NodeId& node) {
  CachedTouches out;
  out.file = repo::cache_file_in_parts(repo);
  if (!out.file || out.file->heads.empty()) return std::nullopt;
  out.table = out.file->change_table();
  if (out.table == nullptr) return std::nullopt;
  const repo::CacheFileInParts& file = *out.file;
  const std::size_t at = out.table->end();

  // The tree: the node's placements and modes and their deleters, from the tables in place.
  auto tables = flat::read_index_tree_tables(file.body, at);
  // The stretch vouched for starts at the end of the change table, not at the tables, so the bytes
  // between are checked too: with `at` 100 and tables of 50 bytes starting at 116, it is 66 bytes
  // long.
  if (!tables || !file.vouch(ByteView(file.body.data() + at, static_cast<std::size_t>(tables->data() + tables->size() -
                                                                                        (file.body.data() + at)))))
    return std::nullopt;
  auto ops = tree::stored_ops_of(*tables, node, repo::let_go_of_cache_pages);
  if (!ops) return std::nullopt;
  for (const OpId& op : ops->placements) out.touching.insert(op.change);
  for (const OpId& op : ops->modes) out.touching.insert(op.change);
  out.touching.insert(ops->deleters.begin(), ops->deleters.end());

  // The contents: the record's edits and base graph, and the replace records.
  auto records = flat::find_node_records(file.body, at, node, file.voucher());
  if (!records) return std::nullopt;
  for (const ReplaceRecord& r : records->replaces) out.touching.insert(r.change);
  // A node without a record is no failure: its tree ops and replacements still count.
  if (records->record) {
    DeferredGraph record;
    record.stored = *records->record;
    record.undecoded.set(true);
    state::decode_stored(record);
    // The flag set by hand above makes the stored bytes decode; still set afterwards, it means
    // they did not.
    if (record.undecoded.is_set()) return std::nullopt;
    for (const PendingEdits& p : record.pending) out.touching.insert(p.change);
    if (record.base.kind != GraphBase::Kind::None) {
      // A placeholder only, overwritten by both branches below.
      objects::ObjResult<FileGraph> graph = objects::schema_error("no base");
      if (record.base.kind == GraphBase::Kind::Inline) {
        graph = FileGraph::decode(record.base.value);
      } else {
        auto blob = repo.read_object(record.base.blob);
        if (!blob) return std::nullopt;
        graph = FileGraph::decode_blob(*blob);
      }
      if (!graph) return std::nullopt;
      // Atoms {A,0} and {A,1}, the second deleted by B, add just A and B.
      for (const auto& [id, atom] : graph->atoms()) {
        out.touching.insert(id.change);
        out.touching.insert(atom.deleters.begin(), atom.deleters.end());
      }
    }
  }
  return out;
}

}  // namespace vek::history
