// Writing the cached state file for the heads a commit just made, from the state it grew.
#include "core/repo/cache_grown.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/flat/index.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/timings/timings.hpp"
#include "core/util/give_back.hpp"

namespace vek::repo {

namespace {

// Records from which letting go of them, and handing their pages back, pays for itself.
constexpr std::size_t kManyRecords = 4096;

// A record the change itself started: the node had none before it.
bool started_by(const DeferredGraph& record, const Hash& id) {
  state::decode_stored(record);
  return record.base.kind == GraphBase::Kind::None && record.pending.size() == 1 && record.pending[0].change == id;
}

// A record of one insert alone, its lines let go of and `ref` in their place.
bool holds_reference_only(const DeferredGraph& record, const TextRef& ref) {
  if (record.pending.size() != 1 || record.pending[0].edits.size() != 1 || record.text_refs.size() != 1) return false;
  const Edit& only = record.pending[0].edits[0];
  return only.tag == Edit::Tag::Insert && only.lines.len() == 0 && !only.stored_text && record.text_refs[0] == ref;
}

}  // namespace

std::optional<flat::IndexPieces> state_cache_grown_body(State& state, const Hash& id, const Change& change,
                                                       std::span<const TextRef> texts) {
  if (!state.deferred || !state.contains_change(id)) return std::nullopt;
  auto phase = timings::start("write: state index after the change");
  // Each built graph's record before the change; the nodes whose records are made again from
  // the stored change, with the record each had before it (none for a file it created).
  std::vector<std::pair<NodeId, std::shared_ptr<DeferredGraph>>> restored;
  std::unordered_map<NodeId, std::shared_ptr<DeferredGraph>> redo;
  for (const auto& [node, graph] : state.graphs) {
    auto b = state.built.find(node);
    if (b == state.built.end() || b->second.graph != graph.get() || !b->second.record) return std::nullopt;
    // The record is shared with the state the graph was built in; nothing writes to it.
    auto record = std::const_pointer_cast<DeferredGraph>(b->second.record);
    if (b->second.applied.empty()) restored.emplace_back(node, std::move(record));
    else if (b->second.applied.size() == 1 && b->second.applied[0] == id) redo.emplace(node, std::move(record));
    else return std::nullopt;
  }
  // A record holds every insert by reference (to a text blob, or to the lines inside the stored
  // change), never the lines the commit held: the records of the files the change edits are
  // made again from the change as stored.
  std::size_t insert_at = 0;
  for (const Edit& e : change.edits) {
    const std::size_t ref_at = insert_at;
    if (e.tag == Edit::Tag::Insert) ++insert_at;
    if (e.tag == Edit::Tag::Replace || redo.contains(e.node)) continue;
    if (state.graphs.contains(e.node)) return std::nullopt;  // its graph did not take the change as its basis says
    if (auto bytes = state.deferred->stored_bytes(e.node)) {
      // Still as a stored table holds it (the records a large change started): looked at in a
      // copy of its own, so that the table's records are not each built.
      DeferredGraph record;
      record.stored = *bytes;
      record.undecoded.set(true);
      if (!started_by(record, id)) return std::nullopt;
      if (e.tag == Edit::Tag::Insert && ref_at < texts.size() && holds_reference_only(record, texts[ref_at]))
        continue;
      redo.emplace(e.node, nullptr);
      continue;
    }
    auto it = state.deferred->find(e.node);
    if (it == state.deferred->end() || !it->second || !started_by(*it->second, id)) return std::nullopt;
    // A new file's one insert that the commit applied by the stored change's reference is the
    // record made again would be: left as it is (a first commit's every file; made again, the
    // records were all held twice over with a copy of every edit).
    if (e.tag == Edit::Tag::Insert && ref_at < texts.size() && holds_reference_only(*it->second, texts[ref_at]))
      continue;
    redo.emplace(e.node, nullptr);
  }

  if (!redo.empty()) {
    // The change's edits of those nodes alone, each insert with its lines as the stored change
    // holds them (a reference, lines empty), applied to their earlier records as a load
    // growing the file applies them. The references came from the stored bytes when they were
    // written: reading them back would hold the whole change again (a first commit's holds
    // every small file's lines).
    std::size_t inserts = 0;
    for (const Edit& e : change.edits) inserts += e.tag == Edit::Tag::Insert;
    if (inserts != texts.size()) return std::nullopt;
    Change part;
    part.version = change.version;
    part.change_id = change.change_id;
    part.deps = change.deps;
    part.author = change.author;
    part.hlc = change.hlc;
    part.message = change.message;
    part.kind = change.kind;
    std::vector<TextRef> refs;
    std::size_t next_ref = 0;
    for (const Edit& e : change.edits) {
      const bool insert = e.tag == Edit::Tag::Insert;
      const bool wanted = e.tag != Edit::Tag::Replace && redo.contains(e.node);
      if (insert && wanted) refs.push_back(texts[next_ref]);
      if (insert) ++next_ref;
      if (!wanted) continue;
      if (insert) {
        part.edits.push_back(Edit::insert(e.node, e.after, e.before, Lines::empty()));
      } else {
        part.edits.push_back(e);
      }
    }
    // The records go back to what they were before the change, and the change is applied to
    // them in the state's own map (no second set of records: a first commit holds every file).
    for (const auto& [node, record] : redo) {
      if (record) state.deferred->insert_or_assign(node, record);
      else state.deferred->erase(node);
    }
    State grown = State::new_history_only();
    grown.deferred = std::move(state.deferred);
    grown.apply_change(id, part, refs);
    state.deferred = std::move(grown.deferred);
  }

  for (auto& [node, record] : restored) state.deferred->insert_or_assign(node, std::move(record));
  state.graphs.clear();
  state.built.clear();
  phase.finish();
  // The state is spent: once encoded, records of its own (none viewing a stored index) go, so
  // that the tree's encoding takes their room rather than fresh memory (a first commit holds a
  // record per file beside its tree).
  const bool spend = !state.deferred->stored() && state.deferred->size() >= kManyRecords;
  auto encoding = timings::start("write: state index body");
  auto body = flat::write_index_pieces(state, [&] {
    if (!spend) return;
    state.deferred.emplace();
    util::give_back_freed_memory();
  });
  return body;
}

void write_state_cache_grown(Repo& repo, State& state, const Hash& id, const Change& change,
                             std::span<const TextRef> texts, std::span<const Hash> heads) {
  if (auto body = state_cache_grown_body(state, id, change, texts)) write_state_cache(repo, state, heads, *body);
}

}  // namespace vek::repo
