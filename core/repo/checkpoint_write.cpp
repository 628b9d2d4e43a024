// Writing checkpoint payloads: every file's graph named again, taken from a kept encoding, or
// built, encoded and stored a batch of graphs at a time.
#include <algorithm>

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/repo/checkpoint_write.hpp"
#include "core/repo/repo.hpp"
#include "core/repo/repo_blob_source.hpp"
#include "core/state/blob_source.hpp"
#include "core/state/deferred.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"

namespace vek {

namespace {
std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Graphs built and encoded at once while writing a checkpoint: enough to keep every thread
// busy, few enough that a batch of large graphs with their encodings stays small beside the
// state (a batch of 1024 graphs of long-edited files took hundreds of megabytes).
constexpr std::size_t kCheckpointBatch = 64;

// What is kept of a record's graph: the encoding of the whole graph (its base and every
// pending edit), as building and encoding it again would give; or whether some graph holding
// a prefix of its edits is, for a build that applies only the rest.
struct KeptOfRecord {
  std::optional<Bytes> whole;
  bool prefix = false;
};

// Builds that start from a kept graph lacking at most this many edits; the graph build itself
// looks no further back either.
constexpr std::size_t kKeptLookBack = 16;

KeptOfRecord kept_of_record(BlobSource& source, const NodeId& node, const DeferredGraph& record) {
  KeptOfRecord out;
  state::decode_stored(record);
  const std::size_t n = record.pending.size();
  if (n == 0) return out;
  std::vector<BlobSource::KeptName> names = source.kept_graphs(node);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.edits > b.edits; });
  for (const auto& name : names) {
    if (name.edits > n || n - name.edits > kKeptLookBack) continue;
    if (name.key != state::prefix_graph_key(node, record, name.edits)) continue;
    if (name.edits < n) {
      out.prefix = true;
      return out;
    }
    if (auto kept = source.kept_graph(node, name)) {
      out.whole = Bytes(kept->bytes.begin(), kept->bytes.end());
      return out;
    }
  }
  return out;
}

// Changes viewed for the texts of their inserts, held from the batch of graphs that first needs
// one to the last batch that does: the first change of a tree holds every file's lines, and
// viewing it again for each batch read (and, packed, decompressed) the largest object of the
// store once per 64 files. Views beyond kHeldBytes are not held, only handed through.
class HeldViews final : public ForwardingBlobSource {
 public:
  static constexpr std::size_t kHeldBytes = std::size_t{64} << 20;

  explicit HeldViews(BlobSource& inner) : ForwardingBlobSource(inner) {}

  // The position of the last file (in payload order) whose graph may view `change`.
  void needed_until(const Hash& change, std::size_t file) { last_[change] = std::max(last_[change], file); }
  // Lets go of the views no file from `file` on needs.
  void done_with(std::size_t file) {
    for (auto it = held_.begin(); it != held_.end();) {
      auto last = last_.find(it->first);
      if (last != last_.end() && last->second >= file) {
        ++it;
        continue;
      }
      bytes_ -= it->second->body().size();
      it = held_.erase(it);
    }
  }

  [[nodiscard]] StoreResult<std::shared_ptr<const store::ObjectView>> view_object(const Hash& id) override {
    if (auto it = held_.find(id); it != held_.end()) return it->second;
    auto view = inner().view_object(id);
    if (view && last_.contains(id) && bytes_ + (*view)->body().size() <= kHeldBytes) {
      bytes_ += (*view)->body().size();
      held_.emplace(id, *view);
    }
    return view;
  }

 private:
  HashMap<Hash, std::size_t> last_;
  HashMap<Hash, std::shared_ptr<const store::ObjectView>> held_;
  std::size_t bytes_ = 0;
};

// Stores each encoding as a blob, as Repo::store_blob would, from its cuts (`cut[i]` covers
// `contents[i]`): the chunks of them all in one put_batched (hashed and compressed on the pool
// once the batch is large), then each blob record. The blobs' ids, in order.
Result<std::vector<Hash>> store_graph_blobs(Repo& repo, const std::vector<ByteView>& contents,
                                            const std::vector<std::vector<ByteView>>& cut) {
  std::vector<std::pair<ObjectKind, ByteView>> chunks;
  std::vector<std::size_t> counts;
  counts.reserve(contents.size());
  for (const auto& pieces : cut) {
    counts.push_back(pieces.size());
    for (ByteView piece : pieces) chunks.emplace_back(ObjectKind::Chunk, piece);
  }
  auto ids = repo.store.put_batched(std::span<const std::pair<ObjectKind, ByteView>>(chunks));
  if (!ids) return store_err(std::move(ids.error()));
  std::vector<Hash> out;
  out.reserve(contents.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    Blob blob;
    blob.length = contents[i].size();
    blob.chunks.assign(ids->begin() + static_cast<std::ptrdiff_t>(next),
                       ids->begin() + static_cast<std::ptrdiff_t>(next + counts[i]));
    next += counts[i];
    auto id = repo.store.put(ObjectKind::Blob, blob.encode());
    if (!id) return store_err(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

}  // namespace

bool repo::records_start_at(Repo& repo, const State& state, const std::vector<Hash>& cp_heads) {
  if (!state.deferred) return false;
  HashSet<Hash> below;  // the checkpoint's changes
  std::vector<Hash> stack(cp_heads.begin(), cp_heads.end());
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    if (below.contains(h)) continue;
    const ChangeMeta* meta = state.change(h);
    if (!meta) return false;
    below.insert(h);
    stack.insert(stack.end(), meta->deps.begin(), meta->deps.end());
  }
  for (const auto& [node, record] : *state.deferred) {
    if (!record) continue;
    state::decode_stored(*record);
    for (const PendingEdits& p : record->pending)
      if (below.contains(p.change)) return false;
    // An older checkpoint's graph blob that gc has since let go of is not there to build on.
    if (!record->pending.empty() && record->base.kind == GraphBase::Kind::Blob && !repo.store.contains(record->base.blob))
      return false;
  }
  return true;
}

Result<Hash> Repo::write_checkpoint_payload(const State& state) {
  return repo::write_checkpoint_payload(*this, state, nullptr);
}

Result<Hash> repo::write_checkpoint_payload(Repo& repo, const State& state, const State* base,
                                            CheckpointFiles* files) {
  // Every file, loaded graph or deferred record, ascending by node as the payload lists them.
  std::vector<NodeId> nodes;
  nodes.reserve(state.graphs.size() + (state.deferred ? state.deferred->size() : 0));
  for (const auto& [node, graph] : state.graphs) nodes.push_back(node);
  if (state.deferred)
    for (const auto& [node, record] : *state.deferred)
      if (!state.graphs.contains(node)) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end());

  // The graphs are built, encoded and stored a batch at a time and dropped, so a large tree
  // never holds every graph and every encoding at once; a graph blob nothing was applied to
  // since its checkpoint is named again without being read.
  auto graphs_phase = timings::start("checkpoint: build and store graphs");
  // The checkpoint's state is not the one later commands load: its graphs are not kept.
  RepoBlobSource repo_source(repo, RepoBlobSource::Kept::None);
  HeldViews source(repo_source);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (state.graphs.contains(nodes[i])) continue;
    const DeferredGraph& record = *state.deferred->at(nodes[i]);
    state::decode_stored(record);
    if (record.pending.empty()) continue;
    for (const TextRef& ref : record.text_refs)
      if (ref.kind == TextRef::Kind::Inline) source.needed_until(ref.hash, i);
  }
  RepoBlobSource kept(repo, RepoBlobSource::Kept::Offer);
  std::vector<cbor::Value> entries;
  entries.reserve(nodes.size());
  // A batch runs to its kCheckpointBatch-th graph to build or to take from a kept encoding:
  // the files unchanged since the checkpoint before are only named, and counting them in would
  // leave a batch too few graphs to build them in parallel.
  for (std::size_t from = 0, to = 0; from < nodes.size(); from = to) {
    std::vector<std::optional<cbor::Value>> done;
    std::vector<std::optional<Bytes>> kept_whole;
    std::vector<const FileGraph*> built_in_base;  // graphs `base` holds built
    std::vector<NodeId> unbuilt, from_base;
    for (std::size_t work = 0; to < nodes.size() && work < kCheckpointBatch; ++to) {
      const NodeId& node = nodes[to];
      done.emplace_back();
      kept_whole.emplace_back();
      built_in_base.push_back(nullptr);
      if (state.graphs.contains(node)) {
        ++work;
        continue;
      }
      const auto& record = *state.deferred->at(node);
      done.back() = state::unchanged_file_entry(node, record);
      if (done.back() && record.base.kind == GraphBase::Kind::Blob && !repo.store.contains(record.base.blob))
        done.back().reset();  // a blob this repository lacks is built and stored again
      if (done.back()) continue;
      ++work;
      // The graphs this command built for the files it read or committed.
      if (base)
        if (auto g = base->graphs.find(node); g != base->graphs.end()) {
          built_in_base.back() = g->second.get();
          continue;
        }
      if (base && base->deferred)
        if (auto it = base->deferred->find(node); it != base->deferred->end()) {
          KeptOfRecord found = kept_of_record(kept, node, *it->second);
          if (found.whole) {
            kept_whole.back() = std::move(found.whole);
            continue;
          }
          if (found.prefix) {
            from_base.push_back(node);
            continue;
          }
        }
      unbuilt.push_back(node);
    }
    auto built = state.read_graphs_of(unbuilt, source);
    if (!built) return std::unexpected(Error::from_object(std::move(built.error())));
    source.done_with(to);
    // Started from the kept graphs: the same changes give the same graph.
    auto built_from_base = from_base.empty() ? decltype(built){} : base->read_graphs_of(from_base, kept);
    if (!built_from_base) return std::unexpected(Error::from_object(std::move(built_from_base.error())));
    std::vector<EncodedGraph> encoded;
    std::vector<const FileGraph*> graphs;  // null where the encoding was kept
    std::size_t next_built = 0, next_from_base = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (done[i - from]) continue;
      if (kept_whole[i - from]) {
        graphs.push_back(nullptr);
        encoded.emplace_back(nodes[i], std::move(*kept_whole[i - from]));
        continue;
      }
      auto loaded = state.graphs.find(nodes[i]);
      if (loaded != state.graphs.end())
        graphs.push_back(loaded->second.get());
      else if (built_in_base[i - from])
        graphs.push_back(built_in_base[i - from]);
      else if (next_from_base < from_base.size() && from_base[next_from_base] == nodes[i])
        graphs.push_back(&(*built_from_base)[next_from_base++].second);
      else
        graphs.push_back(&(*built)[next_built++].second);
      encoded.emplace_back(nodes[i], Bytes{});
    }
    // Each graph encoded and, when stored as a blob, cut in the same task: the cuts of a graph
    // depend on its bytes alone, and one pass less waits for the largest graph of the batch.
    std::vector<std::vector<ByteView>> cuts(encoded.size());
    util::parallel_for(std::size_t{0}, encoded.size(), [&](std::size_t k) {
      if (graphs[k]) graphs[k]->encode_to(encoded[k].second);
      if (encoded[k].second.size() >= state::kInlineGraphLimit) cuts[k] = chunk::split(encoded[k].second);
    });
    // A graph blob is named by the id storing it gave: cutting and hashing it again for the
    // entry would give the same id at the cost of a second pass over the largest graphs.
    std::vector<ByteView> large;
    std::vector<std::vector<ByteView>> large_cuts;
    for (std::size_t k = 0; k < encoded.size(); ++k)
      if (encoded[k].second.size() >= state::kInlineGraphLimit) {
        large.push_back(encoded[k].second);
        large_cuts.push_back(std::move(cuts[k]));
      }
    auto stored = store_graph_blobs(repo, large, large_cuts);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<cbor::Value> made;
    made.reserve(encoded.size());
    std::size_t next_stored = 0;
    for (std::size_t k = 0; k < encoded.size(); ++k) {
      const auto& [node, bytes] = encoded[k];
      if (bytes.size() < state::kInlineGraphLimit) {
        made.push_back(std::move(state::checkpoint_file_entries(std::span(encoded).subspan(k, 1)).front()));
        continue;
      }
      cbor::Array entry;
      entry.push_back(cbor::Value::bytes(node.view()));
      entry.push_back(cbor::Value::bytes((*stored)[next_stored++].view()));
      made.push_back(cbor::Value::array(std::move(entry)));
    }
    std::size_t next_made = 0;
    for (auto& entry : done) entries.push_back(entry ? std::move(*entry) : std::move(made[next_made++]));
  }
  graphs_phase.finish();
  if (files) {
    files->clear();
    files->reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const cbor::Value& graph = entries[i].as_array()[1];
      files->emplace_back(nodes[i], graph.is_bytes() ? GraphBase::from_blob(Hash::from(graph.as_bytes()))
                                                     : GraphBase::from_value(graph));
    }
  }
  auto payload_phase = timings::start("checkpoint: encode and store the payload");
  auto payload = repo.store_blob(state.encode_checkpoint_v2_entries(std::move(entries)));
  if (!payload) return store_err(std::move(payload.error()));
  return *payload;
}

}  // namespace vek
