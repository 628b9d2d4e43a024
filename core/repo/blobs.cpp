// Contents stored whole: cut into chunk objects listed by a blob object. Storing, reading many at
// once, the one-entry cache of change bytes, and writing checkpoint payloads.
#include <algorithm>

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/text_lines.hpp"
#include "core/fs/files.hpp"
#include "core/util/text.hpp"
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
}  // namespace

StoreResult<Hash> Repo::store_blob(ByteView content) {
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) {
    auto id = store.put(ObjectKind::Chunk, piece);
    if (!id) return store_fail(std::move(id.error()));
    blob.chunks.push_back(*id);
  }
  return store.put(ObjectKind::Blob, blob.encode());
}

StoreResult<Hash> Repo::store_blob_batched(ByteView content, bool nocompress) {
  if (!nocompress) return store_blob(content);
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) {
    auto id = store.put_chunk_nocompress(piece);
    if (!id) return store_fail(std::move(id.error()));
    blob.chunks.push_back(*id);
  }
  return store.put(ObjectKind::Blob, blob.encode());
}

StoreResult<repo::StreamedBlob> Repo::store_blob_from_file(int fd, bool nocompress) {
  std::optional<StoreError> failed;
  auto hashed = repo::hash_file(fd, [&](const Hash& id, ByteView chunk) {
    // A chunk already held (zeros of a sparse file, say) is only freshened, not put again;
    // one to be kept uncompressed is put regardless, which leaves its marker.
    if (!nocompress && store.reuse(id)) return true;
    auto put = nocompress ? store.put_chunk_nocompress(chunk) : store.put(ObjectKind::Chunk, chunk);
    if (!put) failed = std::move(put.error());
    return put.has_value();
  });
  if (failed) return store_fail(std::move(*failed));
  if (!hashed) return store_io(std::move(hashed.error()));
  Blob blob;
  blob.length = hashed->length;
  blob.chunks = hashed->chunks;
  auto id = store.put(ObjectKind::Blob, blob.encode());
  if (!id) return store_fail(std::move(id.error()));
  return std::move(*hashed);
}

Result<Blob> Repo::read_blob_record(const Hash& blob) {
  if (!store.contains(blob)) {
    // A blob a filtered fetch left behind comes from the remote its marker names.
    if (auto remote = lazy_source(blob))
      if (auto fetched = fetch_lazy_blob(blob, *remote); !fetched) return std::unexpected(std::move(fetched.error()));
  }
  auto obj = store.read_object(blob);
  if (!obj) return store_err(std::move(obj.error()));
  if (obj->kind != ObjectKind::Blob)
    return store_err(StoreError::wrong_type(blob, std::string(kind_name(obj->kind)), "blob"));
  auto decoded = Blob::decode(obj->body);
  if (!decoded) return std::unexpected(Error::from_object(std::move(decoded.error())));
  return std::move(*decoded);
}

Result<void> Repo::for_each_blob_chunk(const Blob& blob, const std::function<Result<void>(ByteView)>& each) {
  for (const Hash& c : blob.chunks) {
    auto chunk = store.read_object(c);
    if (!chunk) return store_err(std::move(chunk.error()));
    if (chunk->kind != ObjectKind::Chunk)
      return store_err(StoreError::wrong_type(c, std::string(kind_name(chunk->kind)), "chunk"));
    if (auto r = each(chunk->body); !r) return r;
  }
  return {};
}

std::optional<std::string> Repo::lazy_source(const Hash& blob) const {
  auto text = repo::read_file(repo_dir / "lazy" / blob.to_hex());
  if (!text) return std::nullopt;
  return std::string(repo::trim(*text));
}

Result<Bytes> Repo::read_object(const Hash& blob) {
  auto record = read_blob_record(blob);
  if (!record) return std::unexpected(std::move(record.error()));
  return read_blob_content(*record);
}

Result<Bytes> Repo::read_blob_content(const Blob& blob) {
  Bytes out;
  out.reserve(blob.join_capacity());
  auto joined = for_each_blob_chunk(blob, [&](ByteView chunk) -> Result<void> {
    append(out, chunk);
    return {};
  });
  if (!joined) return std::unexpected(std::move(joined.error()));
  return out;
}

std::optional<Change> Repo::read_change_record(const Hash& change) {
  auto body = store.get_typed(change, ObjectKind::Change);
  if (!body) return std::nullopt;
  auto c = Change::decode(*body, text_source());
  if (!c) return std::nullopt;
  return std::move(*c);
}

TextBlobSource Repo::text_source() {
  return [this](const Hash& blob, std::uint32_t count, TextForm form) -> objects::ObjResult<Lines> {
    auto content = read_object(blob);
    if (!content)
      return std::unexpected(
          ObjectError::schema("text blob " + blob.to_hex_prefix(12) + ": " + content.error().to_string()));
    return objects::decode_lines(*content, count, form);
  };
}

Result<std::vector<Bytes>> Repo::read_blob_content(std::span<const Hash> blobs) {
  auto records = store.read_many(blobs);
  // None: absent from the store, read one by one through read_object (which knows the lazy
  // markers of a filtered clone).
  std::vector<std::optional<Blob>> lists;
  std::vector<Hash> chunk_ids;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto& r = records[i];
    if (!r) {
      if (r.error().kind != StoreError::Kind::NotFound) return store_err(std::move(r.error()));
      lists.emplace_back();
      continue;
    }
    if (r->kind != ObjectKind::Blob)
      return fail_msg(blobs[i].to_hex_prefix(12) + " is a " + std::string(kind_name(r->kind)) + ", not a blob");
    auto blob = Blob::decode(r->body);
    if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
    chunk_ids.insert(chunk_ids.end(), blob->chunks.begin(), blob->chunks.end());
    lists.emplace_back(std::move(*blob));
  }
  records.clear();
  auto chunks = store.read_many(chunk_ids);
  std::vector<Bytes> out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i]) {
      auto one = read_object(blobs[i]);
      if (!one) return std::unexpected(std::move(one.error()));
      out.push_back(std::move(*one));
      continue;
    }
    const Blob& blob = *lists[i];
    Bytes content;
    for (std::size_t k = 0; k < blob.chunks.size(); ++k) {
      if (next >= chunks.size()) return fail_msg("chunk list ended early");
      auto& c = chunks[next++];
      if (!c) return store_err(std::move(c.error()));
      if (c->kind != ObjectKind::Chunk) return fail_msg(blob.chunks[k].to_hex_prefix(12) + " is not a chunk");
      append(content, c->body);
    }
    out.push_back(std::move(content));
  }
  return out;
}

Result<std::shared_ptr<const Bytes>> Repo::read_change(const Hash& hash) {
  if (change_cache && change_cache->first == hash) return change_cache->second;
  auto body = store.get_typed(hash, ObjectKind::Change);
  if (!body) return fail_msg("change " + hash.to_hex_prefix(12) + ": " + body.error().to_string());
  auto shared = std::make_shared<const Bytes>(std::move(*body));
  change_cache.emplace(hash, shared);
  return shared;
}

Result<Hash> Repo::write_checkpoint_payload(const State& state) {
  return repo::write_checkpoint_payload(*this, state, nullptr);
}

Result<Hash> repo::write_checkpoint_payload(Repo& repo, const State& state, const State* base) {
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
  RepoBlobSource source(repo, RepoBlobSource::Kept::None);
  RepoBlobSource kept(repo, RepoBlobSource::Kept::Offer);
  std::vector<cbor::Value> entries;
  entries.reserve(nodes.size());
  for (std::size_t from = 0; from < nodes.size(); from += kCheckpointBatch) {
    const std::size_t to = std::min(nodes.size(), from + kCheckpointBatch);
    std::vector<std::optional<cbor::Value>> done(to - from);
    std::vector<std::optional<Bytes>> kept_whole(to - from);
    std::vector<NodeId> unbuilt, from_base;
    for (std::size_t i = from; i < to; ++i) {
      const NodeId& node = nodes[i];
      if (state.graphs.contains(node)) continue;
      const auto& record = *state.deferred->at(node);
      done[i - from] = state::unchanged_file_entry(node, record);
      if (done[i - from] && record.base.kind == GraphBase::Kind::Blob && !repo.store.contains(record.base.blob))
        done[i - from].reset();  // a blob this repository lacks is built and stored again
      if (done[i - from]) continue;
      if (base && base->deferred && !base->graphs.contains(node))
        if (auto it = base->deferred->find(node); it != base->deferred->end()) {
          KeptOfRecord found = kept_of_record(kept, node, *it->second);
          if (found.whole) {
            kept_whole[i - from] = std::move(found.whole);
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
      else if (next_from_base < from_base.size() && from_base[next_from_base] == nodes[i])
        graphs.push_back(&(*built_from_base)[next_from_base++].second);
      else
        graphs.push_back(&(*built)[next_built++].second);
      encoded.emplace_back(nodes[i], Bytes{});
    }
    util::parallel_for(std::size_t{0}, encoded.size(), [&](std::size_t k) {
      if (graphs[k]) graphs[k]->encode_to(encoded[k].second);
    });
    // A graph blob is named by the id storing it gave: cutting and hashing it again for the
    // entry would give the same id at the cost of a second pass over the largest graphs.
    std::vector<cbor::Value> made;
    made.reserve(encoded.size());
    for (std::size_t k = 0; k < encoded.size(); ++k) {
      const auto& [node, bytes] = encoded[k];
      if (bytes.size() < state::kInlineGraphLimit) {
        made.push_back(std::move(state::checkpoint_file_entries(std::span(encoded).subspan(k, 1)).front()));
        continue;
      }
      auto stored = repo.store_blob(bytes);
      if (!stored) return store_err(std::move(stored.error()));
      cbor::Array entry;
      entry.push_back(cbor::Value::bytes(node.view()));
      entry.push_back(cbor::Value::bytes(stored->view()));
      made.push_back(cbor::Value::array(std::move(entry)));
    }
    std::size_t next_made = 0;
    for (auto& entry : done) entries.push_back(entry ? std::move(*entry) : std::move(made[next_made++]));
  }
  graphs_phase.finish();
  auto payload_phase = timings::start("checkpoint: encode and store the payload");
  auto payload = repo.store_blob(state.encode_checkpoint_v2_entries(std::move(entries)));
  if (!payload) return store_err(std::move(payload.error()));
  return *payload;
}

}  // namespace vek
