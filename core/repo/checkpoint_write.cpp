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
#include "core/state/graph_stream.hpp"
#include "core/state/state.hpp"
#include "core/timings/timings.hpp"
#include "core/util/parallel.hpp"
#include "core/util/thread_pool.hpp"

namespace vek {

namespace {
std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// Graphs built and encoded at once while writing a checkpoint: enough to keep every thread
// busy, few enough that a batch of large graphs with their encodings stays small beside the
// state (a batch of 1024 graphs of long-edited files took hundreds of megabytes).
constexpr std::size_t kCheckpointBatch = 64;

// A batch also ends once its graphs are likely to encode to this many bytes: with three
// batches in flight, 64 graphs of long files each held every changed graph of a commit's
// checkpoint in memory at once (on 400 files of 2,000 lines, 95 MB at the peak). Fewer bytes
// in flight also ran faster: 2 and 4 MiB took more time than 1 MiB on that history, and half
// a megabyte takes the same time as 1 MiB with 3 MB less at the peak (lz4's checkpoint commit,
// `vek checkpoint` of that generated history).
constexpr std::size_t kBatchBytes = std::size_t{1} << 19;

// A commit's checkpoint with at most this many graphs to build or encode runs on two threads
// (see write_checkpoint_payload).
constexpr std::size_t kTwoThreadGraphs = 256;

// What a line takes in an encoded graph besides its text, about: its atom and the edge to it,
// each naming a 32-byte change.
constexpr std::size_t kBytesPerAtom = 96;
// How many times its text's bytes an inserted run of source lines takes once encoded, about:
// the text itself and, every thirty-odd bytes, an atom and an edge.
constexpr std::size_t kInlineTextFactor = 3;

// What a graph to build from `record` will encode to, about: its base graph (a graph blob's
// recorded length) and the lines its edits insert. Nothing is read but the base's blob record;
// one that cannot be read counts as nothing, and the build tells why.
std::size_t likely_bytes(Store& store, const DeferredGraph& record) {
  std::size_t n = 0;
  if (record.base.kind == GraphBase::Kind::Blob) {
    auto blob = store.get_decoded<Blob>(record.base.blob, ObjectKind::Blob, [](ByteView b) { return Blob::decode(b); });
    if (blob) n += static_cast<std::size_t>(blob->length);
  } else if (record.base.kind == GraphBase::Kind::Inline) {
    n += state::kInlineGraphLimit;
  }
  for (const TextRef& ref : record.text_refs)
    if (ref.kind == TextRef::Kind::Blob)
      n += std::size_t{ref.line_count} * kBytesPerAtom;
    else if (ref.end > ref.start)
      n += std::size_t{ref.end - ref.start} * kInlineTextFactor;
  return n;
}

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

// One graph of a batch on its way into the payload: encoded, and when stored as a blob, cut.
struct GraphItem {
  NodeId node{};
  const FileGraph* graph = nullptr;  // to encode: a graph held built; none when built or kept
  Bytes encoded;
  bool kept = false;  // `encoded` is a kept encoding of the whole graph
  std::vector<ByteView> cut;          // of `encoded`, for a graph stored as a blob
  std::vector<Hash> ids;              // the id of each chunk of `cut`, hashed where it was cut
  std::size_t pieces = 0;             // how many `cut` had, once it is let go of
  std::optional<cbor::Value> entry;   // the payload's entry of a graph small enough to inline
};

// An encoded graph's inline entry or, for one stored as a blob, its cut and the ids of its
// chunks: the cuts of a graph depend on its bytes alone. Runs on any thread: the one that made
// the encoding hashes it while it is at hand, and the store's thread, which compresses the
// chunks, is spared a pass over every byte of them.
void prepare_item(GraphItem& item) {
  if (item.encoded.size() < state::kInlineGraphLimit) {
    EncodedGraph one(item.node, std::move(item.encoded));
    item.entry = std::move(state::checkpoint_file_entries(std::span(&one, 1)).front());
    item.encoded = std::move(one.second);
    return;
  }
  item.cut = chunk::split(item.encoded);
  item.pieces = item.cut.size();
  item.ids.reserve(item.pieces);
  for (ByteView chunk : item.cut) item.ids.push_back(hash::object_id(ObjectKind::Chunk, chunk));
}

// A batch of the payload's files: those named again as they were (`done`) and the graphs to
// encode and store (`items`, in payload order), some of them read ahead to be built.
struct Batch {
  std::size_t from = 0, to = 0;
  std::vector<std::optional<cbor::Value>> done;
  std::vector<GraphItem> items;
  state::GatheredGraphs unbuilt, from_base;
  std::vector<std::size_t> unbuilt_items, from_base_items;  // the item each built graph is
};

// Stores each large encoding of the batch as a blob, as Repo::store_blob would: the chunks of
// them all in one put_batched (hashed and compressed on the pool once the batch is large), then
// each blob record. Returns the batch's payload entries, in file order.
Result<std::vector<cbor::Value>> store_batch(Repo& repo, Batch& batch) {
  // The chunks go into the batch's pack as they come once a little is held: a checkpoint of
  // many changed graphs otherwise held up to the store's 8 MiB of them raw until the spill,
  // and then their frames beside them.
  if (auto spilled = repo.store.spill_held_over(kBatchBytes); !spilled) return store_err(std::move(spilled.error()));
  std::vector<std::pair<ObjectKind, ByteView>> chunks;
  std::vector<Hash> named;
  for (const auto& item : batch.items) {
    for (ByteView piece : item.cut) chunks.emplace_back(ObjectKind::Chunk, piece);
    named.insert(named.end(), item.ids.begin(), item.ids.end());
  }
  auto ids = repo.store.put_batched(std::span<const std::pair<ObjectKind, ByteView>>(chunks), named);
  if (!ids) return store_err(std::move(ids.error()));
  // The chunks are in the store: the encodings go before the next batch is read, which reuses
  // their memory instead of growing the heap beside them.
  std::vector<std::pair<ObjectKind, ByteView>>().swap(chunks);
  std::vector<Hash>().swap(named);
  std::vector<std::size_t> lengths;
  lengths.reserve(batch.items.size());
  for (auto& item : batch.items) {
    lengths.push_back(item.encoded.size());
    Bytes().swap(item.encoded);
    std::vector<ByteView>().swap(item.cut);
    std::vector<Hash>().swap(item.ids);
  }
  std::vector<cbor::Value> entries;
  entries.reserve(batch.done.size());
  std::size_t next_item = 0, next_chunk = 0;
  for (auto& done : batch.done) {
    if (done) {
      entries.push_back(std::move(*done));
      continue;
    }
    const std::size_t length = lengths[next_item];
    GraphItem& item = batch.items[next_item++];
    if (item.entry) {
      entries.push_back(std::move(*item.entry));
      continue;
    }
    // A graph blob is named by the id storing it gave: cutting and hashing it again for the
    // entry would give the same id at the cost of a second pass over the largest graphs.
    Blob blob;
    blob.length = length;
    blob.chunks.assign(ids->begin() + static_cast<std::ptrdiff_t>(next_chunk),
                       ids->begin() + static_cast<std::ptrdiff_t>(next_chunk + item.pieces));
    next_chunk += item.pieces;
    auto id = repo.store.put(ObjectKind::Blob, blob.encode());
    if (!id) return store_err(std::move(id.error()));
    cbor::Array entry;
    entry.push_back(cbor::Value::bytes(item.node.view()));
    entry.push_back(cbor::Value::bytes(id->view()));
    entries.push_back(cbor::Value::array(std::move(entry)));
  }
  return entries;
}

// Stores the payload as Repo::store_blob would, its chunks in one put_batched: put one by one
// after the graphs had opened the batch's pack, each was compressed in turn on this thread
// (a payload of 4,500 files, most of a megabyte).
Result<Hash> store_payload(Repo& repo, ByteView content) {
  std::vector<std::pair<ObjectKind, ByteView>> chunks;
  for (ByteView piece : chunk::split(content)) chunks.emplace_back(ObjectKind::Chunk, piece);
  auto ids = repo.store.put_batched(std::span<const std::pair<ObjectKind, ByteView>>(chunks));
  if (!ids) return store_err(std::move(ids.error()));
  Blob blob;
  blob.length = content.size();
  blob.chunks = std::move(*ids);
  auto id = repo.store.put(ObjectKind::Blob, blob.encode());
  if (!id) return store_err(std::move(id.error()));
  return *id;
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
                                            CheckpointFiles* files, const GraphsStored& graphs_stored) {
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
  std::size_t to_build = state.graphs.size();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (state.graphs.contains(nodes[i])) continue;
    const DeferredGraph& record = *state.deferred->at(nodes[i]);
    state::decode_stored(record);
    if (record.pending.empty()) continue;
    ++to_build;
    for (const TextRef& ref : record.text_refs)
      if (ref.kind == TextRef::Kind::Inline) source.needed_until(ref.hash, i);
  }
  // A commit's checkpoint of a few hundred graphs is written on two threads: this one reads
  // (and stores, the store compressing on its lanes), one worker builds, each running its own
  // loops alone. Spread over the whole pool,
  // lz4's (137 graphs, 16 MB encoded) took a seventh more memory (each worker's allocations,
  // compression contexts and batches in flight in fresh pages of their own) and a third more
  // processor time, for no shorter wall time. Larger ones, and `vek checkpoint`, use the pool.
  const bool two_threads = base && to_build <= kTwoThreadGraphs;
  auto on_own = [two_threads](std::optional<util::pool::RunHere>& here) {
    if (two_threads) here.emplace();
  };
  RepoBlobSource kept(repo, RepoBlobSource::Kept::Offer);
  std::vector<cbor::Value> entries;
  entries.reserve(nodes.size());
  // A batch runs to its kCheckpointBatch-th graph to build or to take from a kept encoding, or
  // to kBatchBytes of them: the files unchanged since the checkpoint before are only named, and
  // counting them in would leave a batch too few graphs to build them in parallel. What the
  // builds need is read here, on the calling thread, the store's own.
  auto plan = [&](std::size_t from) -> Result<Batch> {
    Batch b;
    b.from = b.to = from;
    std::vector<NodeId> unbuilt, from_base;
    std::size_t bytes = 0;
    for (std::size_t work = 0; b.to < nodes.size() && work < kCheckpointBatch && bytes < kBatchBytes; ++b.to) {
      const NodeId& node = nodes[b.to];
      b.done.emplace_back();
      if (auto loaded = state.graphs.find(node); loaded != state.graphs.end()) {
        ++work;
        bytes += loaded->second->atoms().size() * kBytesPerAtom;
        b.items.push_back(GraphItem{node, loaded->second.get(), {}, false, {}, {}, 0, {}});
        continue;
      }
      const auto& record = *state.deferred->at(node);
      b.done.back() = state::unchanged_file_entry(node, record);
      if (b.done.back() && record.base.kind == GraphBase::Kind::Blob && !repo.store.contains(record.base.blob))
        b.done.back().reset();  // a blob this repository lacks is built and stored again
      if (b.done.back()) continue;
      ++work;
      GraphItem& item = b.items.emplace_back();
      item.node = node;
      // The graphs this command built for the files it read or committed.
      if (base)
        if (auto g = base->graphs.find(node); g != base->graphs.end()) {
          item.graph = g->second.get();
          bytes += item.graph->atoms().size() * kBytesPerAtom;
          continue;
        }
      if (base && base->deferred)
        if (auto it = base->deferred->find(node); it != base->deferred->end()) {
          KeptOfRecord found = kept_of_record(kept, node, *it->second);
          if (found.whole) {
            item.encoded = std::move(*found.whole);
            item.kept = true;
            bytes += item.encoded.size();
            continue;
          }
          if (found.prefix) {
            from_base.push_back(node);
            b.from_base_items.push_back(b.items.size() - 1);
            bytes += likely_bytes(repo.store, record);
            continue;
          }
        }
      bytes += likely_bytes(repo.store, record);
      unbuilt.push_back(node);
      b.unbuilt_items.push_back(b.items.size() - 1);
    }
    auto gathered = state::gather_graphs_of(state, unbuilt, source);
    if (!gathered) return std::unexpected(Error::from_object(std::move(gathered.error())));
    b.unbuilt = std::move(*gathered);
    source.done_with(b.to);
    // Started from the kept graphs: the same changes give the same graph.
    if (!from_base.empty()) {
      auto from_kept = state::gather_graphs_of(*base, from_base, kept);
      if (!from_kept) return std::unexpected(Error::from_object(std::move(from_kept.error())));
      b.from_base = std::move(*from_kept);
    }
    return b;
  };
  // Builds and encodes a planned batch on the pool: each graph encoded and cut on the thread
  // that built it and let go of there.
  auto make = [&](Batch& b) -> Result<void> {
    util::parallel_for(std::size_t{0}, b.items.size(), [&](std::size_t k) {
      GraphItem& item = b.items[k];
      if (item.graph) item.graph->encode_to(item.encoded);
      if (item.graph || item.kept) prepare_item(item);
    });
    auto into = [&](const std::vector<std::size_t>& positions) {
      return [&b, &positions](std::size_t i, FileGraph&& graph) {
        GraphItem& item = b.items[positions[i]];
        {
          const FileGraph g = std::move(graph);  // let go of as soon as it is encoded
          g.encode_to(item.encoded);
        }
        prepare_item(item);
      };
    };
    // Most of these start from the previous checkpoint's graph blob: grown from its bytes.
    auto grown = state::encode_gathered(std::move(b.unbuilt), source, [&](std::size_t i, Bytes&& encoded) {
      GraphItem& item = b.items[b.unbuilt_items[i]];
      item.encoded = std::move(encoded);
      prepare_item(item);
    });
    if (!grown) return std::unexpected(Error::from_object(std::move(grown.error())));
    if (auto built = state::build_gathered(std::move(b.from_base), kept, into(b.from_base_items)); !built)
      return std::unexpected(Error::from_object(std::move(built.error())));
    return {};
  };
  // Batch k is built on the pool while the calling thread, the store's own, stores batch k-1
  // and reads what batch k+1 needs: at most three batches are held at once, the one stored
  // encoded, the one built streaming, the next one's inputs.
  auto first = [&] {
    std::optional<util::pool::RunHere> here;
    on_own(here);
    return plan(0);
  }();
  if (!first) return std::unexpected(std::move(first.error()));
  std::optional<Batch> building = std::move(*first), storing;
  // A batch that could not be read ahead is told once the ones before it are stored, as
  // reading it after them would tell it.
  std::optional<Error> ahead_failed;
  std::vector<NodeId> rebuilt;  // the files not named again, in payload order
  while (building || storing) {
    Result<void> made;
    Result<std::vector<cbor::Value>> stored = std::vector<cbor::Value>{};
    Result<std::optional<Batch>> next = std::optional<Batch>{};
    auto on_caller = [&] {
      // The store compresses the chunks on its few lanes even here: on this thread alone that
      // was the longer side of each step, the builder waiting on it (lz4's checkpoint commit,
      // 16 MB of new graph chunks: a tenth less wall time for 2 MB more at the peak).
      if (storing) stored = store_batch(repo, *storing);
      std::optional<util::pool::RunHere> here;
      on_own(here);
      // Read ahead only while the batches before are sound: a failure is told for the first.
      if (building && building->to < nodes.size() && stored) {
        auto planned = plan(building->to);
        if (planned) next = std::optional<Batch>(std::move(*planned));
        else next = std::unexpected(std::move(planned.error()));
      }
    };
    if (building)
      util::parallel_invoke(on_caller, [&] {
        std::optional<util::pool::RunHere> here;
        on_own(here);
        made = make(*building);
      });
    else
      on_caller();
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (auto& entry : *stored) entries.push_back(std::move(entry));
    if (storing && graphs_stored)
      for (const GraphItem& item : storing->items) rebuilt.push_back(item.node);
    if (!made) return std::unexpected(std::move(made.error()));
    if (!next) {
      ahead_failed = std::move(next.error());
      next = std::optional<Batch>{};
    }
    storing = std::move(building);
    building = std::move(*next);
  }
  if (ahead_failed) return std::unexpected(std::move(*ahead_failed));
  graphs_phase.finish();
  if (graphs_stored) graphs_stored(rebuilt);
  auto payload_phase = timings::start("checkpoint: encode and store the payload");
  const Bytes payload = state.encode_checkpoint_v2_entries(entries);
  // The entries' inline graphs are moved into the file entries once written, not copied.
  if (files) {
    files->clear();
    files->reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      cbor::Value& graph = entries[i].as_array()[1];
      files->emplace_back(nodes[i], graph.is_bytes() ? GraphBase::from_blob(Hash::from(graph.as_bytes()))
                                                     : GraphBase::from_value(std::move(graph)));
    }
  }
  std::vector<cbor::Value>().swap(entries);
  return store_payload(repo, payload);
}

}  // namespace vek
