// Taking changes away from a history-only state: their change records, their tree ops, their
// replace records and their pending edits in the deferred records of the files they edit.
#include "core/repo/load_below.hpp"

#include <algorithm>

#include "core/diff/remap.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/state_cache.hpp"
#include "core/timings/timings.hpp"

namespace vek::repo {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

bool unread_insert(const Edit& e) { return e.tag == Edit::Tag::Insert && e.lines.len() == 0; }

std::size_t unread_inserts(const PendingEdits& p) {
  return static_cast<std::size_t>(std::count_if(p.edits.begin(), p.edits.end(), unread_insert));
}

// The record without the pending edits of the dropped changes (and their text references);
// none when some change in `expected` has no pending edits in it or its references do not
// line up with its inserts.
std::optional<std::shared_ptr<DeferredGraph>> without(const DeferredGraph& record, const HashSet<Hash>& drop,
                                                      const HashSet<Hash>& expected) {
  state::decode_stored(record);
  std::size_t total = 0;
  for (const auto& p : record.pending) total += unread_inserts(p);
  if (total != record.text_refs.size()) return std::nullopt;
  auto out = std::make_shared<DeferredGraph>();
  out->base = record.base;
  HashSet<Hash> found;
  std::size_t ref = 0;
  for (const auto& p : record.pending) {
    const std::size_t n = unread_inserts(p);
    if (drop.contains(p.change)) {
      found.insert(p.change);
    } else {
      out->pending.push_back(p);
      out->text_refs.insert(out->text_refs.end(), record.text_refs.begin() + static_cast<std::ptrdiff_t>(ref),
                            record.text_refs.begin() + static_cast<std::ptrdiff_t>(ref + n));
    }
    ref += n;
  }
  for (const Hash& c : expected)
    if (!found.contains(c)) return std::nullopt;
  return out;
}

}  // namespace

Result<std::optional<State>> state_below(Store& store, State later, std::span<const Hash> heads,
                                         HashSet<Hash>* reached) {
  auto none = [] { return Result<std::optional<State>>(std::optional<State>{}); };
  if (!later.history_only() || !later.graphs.empty()) return none();
  // The changes the heads reach, walked on the change records (the state's ancestor cache is
  // left empty, so nothing in it can name a change taken away).
  HashSet<Hash> keep;
  std::vector<Hash> work(heads.begin(), heads.end());
  while (!work.empty()) {
    Hash h = work.back();
    work.pop_back();
    if (keep.contains(h)) continue;
    const ChangeMeta* meta = later.change(h);
    if (!meta) return none();
    keep.insert(h);
    work.insert(work.end(), meta->deps.begin(), meta->deps.end());
  }
  HashSet<Hash> drop;
  for (const auto& [h, meta] : later.changes)
    if (!keep.contains(h)) drop.insert(h);
  if (drop.empty()) return std::optional<State>(std::move(later));
  if (reached) *reached = std::move(keep);

  auto phase = timings::start("load: take changes away");
  auto reading = timings::start("load: read changes to take away");
  HashMap<NodeId, HashSet<Hash>> edited;  // node -> the dropped changes that edit its lines
  // node -> the changes its record still holds as pending edits. A dropped change that edits a
  // file outside them was folded into the record's base (a checkpoint's graph): the state
  // cannot be taken down, which the first such change read tells, not the last.
  HashMap<NodeId, HashSet<Hash>> pending_of;
  auto still_pending = [&](const NodeId& node, const Hash& change) {
    auto known = pending_of.find(node);
    if (known == pending_of.end()) {
      auto it = later.deferred->find(node);
      if (it == later.deferred->end() || !it->second) return false;
      state::decode_stored(*it->second);
      HashSet<Hash> changes;
      for (const auto& p : it->second->pending) changes.insert(p.change);
      known = pending_of.emplace(node, std::move(changes)).first;
    }
    return known->second.contains(change);
  };
  HashSet<NodeId> replaced;
  std::vector<std::pair<Hash, std::vector<TreeOp>>> tree_ops;
  for (const Hash& h : drop) {
    auto body = store.get_typed(h, ObjectKind::Change);
    if (!body) return store_err(std::move(body.error()));
    auto streamed = Change::decode_streamed(*body, h);
    if (!streamed) return store_err(StoreError::corrupt(h, streamed.error().to_string()));
    const Change& c = streamed->change;
    if (!c.tree_ops.empty()) {
      std::vector<TreeOp> ops;
      ops.reserve(c.tree_ops.size());
      for (const TreeOp& op : c.tree_ops) ops.push_back(diff::resolve_self(op, h));
      tree_ops.emplace_back(h, std::move(ops));
    }
    for (const Edit& e : c.edits) {
      if (e.tag == Edit::Tag::Replace) {
        replaced.insert(e.node);
      } else {
        if (!still_pending(e.node, h)) return none();
        edited[e.node].insert(h);
      }
    }
  }
  reading.finish();
  // Every replacement is checked before anything changes, so that a miss leaves nothing half done.
  std::vector<std::pair<NodeId, std::shared_ptr<DeferredGraph>>> records;
  records.reserve(edited.size());
  for (const auto& [node, changes] : edited) {
    auto it = later.deferred->find(node);
    if (it == later.deferred->end() || !it->second) return none();
    auto rec = without(*it->second, drop, changes);
    if (!rec) return none();
    records.emplace_back(node, std::move(*rec));
  }
  // The tree goes last of the checks: it changes nothing when it refuses.
  if (!tree_ops.empty()) {
    auto tree_phase = timings::start("load: take tree ops away");
    const std::shared_ptr<const TreeIndexBytes> stored = later.tree.index_bytes();
    if (!later.tree.take_away(tree_ops)) return none();
    // Tables cut where they lay are copied to bytes of their own: the pages of the file's are
    // given back rather than held beside the copy.
    if (stored && stored->owner && later.tree.index_bytes() != stored) {
      let_go_of_cache_pages(stored->tables_bytes());
      let_go_of_cache_pages(stored->introducer_bytes());
    }
  }
  for (auto& [node, rec] : records) {
    // A record left with nothing is no record: a state built without the changes has none.
    if (rec->base.kind == GraphBase::Kind::None && rec->pending.empty() && rec->text_refs.empty())
      later.deferred->erase(node);
    else
      (*later.deferred)[node] = std::move(rec);
  }
  for (const NodeId& node : replaced) {
    auto it = later.replaces.find(node);
    if (it == later.replaces.end()) continue;
    std::erase_if(it->second, [&](const ReplaceRecord& r) { return drop.contains(r.change); });
    if (it->second.empty()) later.replaces.erase(it);
  }
  for (const Hash& h : drop) later.changes.erase(h);
  return std::optional<State>(std::move(later));
}

}  // namespace vek::repo
