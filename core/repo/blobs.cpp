// Contents stored whole: cut into chunk objects listed by a blob object. Storing, reading many at
// once, the one-entry cache of change bytes, and writing checkpoint payloads.
#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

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

Result<std::vector<Bytes>> Repo::read_blob_content(std::span<const Hash> blobs) {
  auto records = store.read_many(blobs);
  std::vector<Blob> lists;
  lists.reserve(blobs.size());
  std::vector<Hash> chunk_ids;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto& r = records[i];
    if (!r) return std::unexpected(Error::from_store(std::move(r.error())));
    if (r->kind != ObjectKind::Blob)
      return fail_msg(blobs[i].to_hex_prefix(12) + " is a " + std::string(kind_name(r->kind)) + ", not a blob");
    auto blob = Blob::decode(r->body);
    if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
    chunk_ids.insert(chunk_ids.end(), blob->chunks.begin(), blob->chunks.end());
    lists.push_back(std::move(*blob));
  }
  records.clear();
  auto chunks = store.read_many(chunk_ids);
  std::vector<Bytes> out;
  out.reserve(blobs.size());
  std::size_t next = 0;
  for (const auto& blob : lists) {
    Bytes content;
    for (std::size_t k = 0; k < blob.chunks.size(); ++k) {
      if (next >= chunks.size()) return fail_msg("chunk list ended early");
      auto& c = chunks[next++];
      if (!c) return std::unexpected(Error::from_store(std::move(c.error())));
      if (c->kind != ObjectKind::Chunk) return fail_msg(blob.chunks[k].to_hex_prefix(12) + " is not a chunk");
      append(content, c->body);
    }
    out.push_back(std::move(content));
  }
  return out;
}

std::expected<std::vector<Bytes>, std::string> Repo::read_graph_blob(std::span<const Hash> blobs) {
  auto r = read_blob_content(blobs);
  if (!r) return std::unexpected("checkpoint graph blobs: " + r.error().to_string());
  return std::move(*r);
}

std::expected<std::shared_ptr<const Bytes>, std::string> Repo::read_change(const Hash& hash) {
  if (change_cache && change_cache->first == hash) return change_cache->second;
  auto body = store.get_typed(hash, ObjectKind::Change);
  if (!body) return std::unexpected("change " + hash.to_hex_prefix(12) + ": " + body.error().to_string());
  auto shared = std::make_shared<const Bytes>(std::move(*body));
  change_cache.emplace(hash, shared);
  return shared;
}

StoreResult<Hash> Repo::write_checkpoint_payload(const State& state) {
  auto graphs = state.graph_blobs();
  for (const auto& [node, bytes] : graphs) {
    if (bytes.size() < state::kInlineGraphLimit) continue;
    auto stored = store_blob(bytes);
    if (!stored) return stored;
  }
  return store_blob(state.encode_checkpoint_v2(graphs));
}

}  // namespace vek
