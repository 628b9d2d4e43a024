// Checkpoints on request: `vek checkpoint` for the current bookmark, and the answer to a shallow
// clone's checkpoint request (a checkpoint of the state the requested heads form, with every
// chunk and blob needed to load it).
#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"
#include "core/objects/checkpoint.hpp"
#include "core/protocol/bundle.hpp"
#include "core/repo/gc.hpp"
#include "core/repo/load.hpp"
#include "core/repo/repo.hpp"
#include "core/state/state.hpp"

namespace vek {

namespace {

std::unexpected<Error> store_err(StoreError e) { return std::unexpected(Error::from_store(std::move(e))); }

// A content cut into chunk objects and listed by a blob object, as the store would hold it.
Hash append_blob_objects(Bundle& out, ByteView content) {
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) {
    blob.chunks.push_back(hash::object_id(ObjectKind::Chunk, piece));
    out.objects.push_back({ObjectKind::Chunk, Bytes(piece.begin(), piece.end())});
  }
  Bytes record = blob.encode();
  Hash id = hash::object_id(ObjectKind::Blob, record);
  out.objects.push_back({ObjectKind::Blob, std::move(record)});
  return id;
}

// The chunks of a stored blob in chunk-list order, then the blob object itself.
Result<void> append_stored_blob(Store& store, Bundle& out, const Hash& id) {
  auto body = store.get_typed(id, ObjectKind::Blob);
  if (!body) return store_err(std::move(body.error()));
  auto blob = Blob::decode(*body);
  if (!blob) return std::unexpected(Error::from_object(std::move(blob.error())));
  for (const Hash& c : blob->chunks) {
    auto chunk = store.read_object(c);
    if (!chunk) return store_err(std::move(chunk.error()));
    out.objects.push_back({chunk->kind, std::move(chunk->body)});
  }
  auto obj = store.read_object(id);
  if (!obj) return store_err(std::move(obj.error()));
  out.objects.push_back({obj->kind, std::move(obj->body)});
  return {};
}

}  // namespace

Result<CheckpointWritten> Repo::write_checkpoint() {
  auto heads = current_bookmark_state();
  if (!heads) return std::unexpected(std::move(heads.error()));
  // Built from the changes alone, so that a wrong checkpoint is never copied on. History-only:
  // the graphs are built and stored a batch at a time as the payload is written.
  auto state = repo::load_state(*this, *heads, {.history_only = true, .checkpoint = false});
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = store_checkpoint(config.bookmark, *state, *heads);
  if (!id) return std::unexpected(std::move(id.error()));
  auto cp = store.get_decoded<Checkpoint>(*id, ObjectKind::Checkpoint, [](ByteView b) { return Checkpoint::decode(b); });
  if (!cp) return store_err(std::move(cp.error()));
  auto payload = store.get_decoded<Blob>(cp->payload, ObjectKind::Blob, [](ByteView b) { return Blob::decode(b); });
  if (!payload) return store_err(std::move(payload.error()));
  return CheckpointWritten{*id, static_cast<std::uint64_t>(state->changes.size()), payload->length};
}

Result<Bundle> Repo::serve_checkpoint(const std::vector<Hash>& heads) {
  const std::vector<Hash> wanted = hash::sorted_unique(heads);
  auto bookmark_heads = current_bookmark_state();
  if (!bookmark_heads) return std::unexpected(std::move(bookmark_heads.error()));
  auto current = read_checkpoint(config.bookmark);
  if (!current && repo::is_corrupt_checkpoint_pointer(current.error()))
    current = std::optional<std::pair<Hash, Checkpoint>>{};
  if (!current) return std::unexpected(std::move(current.error()));

  Hash id;
  if (*current && (*current)->second.heads == wanted) {
    id = (*current)->first;
  } else {
    // The bookmark's own state is stored, its graphs built a batch at a time as the payload is
    // written; any other is encoded whole in memory below and needs every graph built.
    const bool stored_here = wanted == *bookmark_heads;
    auto state = repo::load_state(*this, wanted, {.history_only = stored_here});
    if (!state) return std::unexpected(std::move(state.error()));
    if (!stored_here) {
      // Any other set of heads is answered from memory: storing it would leave a checkpoint
      // no pointer names, and every such request would grow the store until a collection.
      Bundle out;
      auto graphs = state->graph_blobs();
      Bytes payload = state->encode_checkpoint_v2(graphs);
      Checkpoint cp{wanted, state->changes.size(), append_blob_objects(out, payload)};
      for (const auto& [node, bytes] : graphs)
        if (bytes.size() >= state::kInlineGraphLimit) append_blob_objects(out, bytes);
      out.objects.push_back({ObjectKind::Checkpoint, cp.encode()});
      return out;
    }
    auto stored = store_checkpoint(config.bookmark, *state, wanted);
    if (!stored) return std::unexpected(std::move(stored.error()));
    id = *stored;
  }

  auto body = store.get_typed(id, ObjectKind::Checkpoint);
  if (!body) return store_err(std::move(body.error()));
  auto cp = Checkpoint::decode(*body);
  if (!cp) return std::unexpected(Error::from_object(std::move(cp.error())));
  Bundle out;
  if (auto r = append_stored_blob(store, out, cp->payload); !r) return std::unexpected(std::move(r.error()));
  auto graphs = checkpoint_graph_blobs_of(*cp);
  if (!graphs) return std::unexpected(std::move(graphs.error()));
  for (const Hash& g : *graphs)
    if (auto r = append_stored_blob(store, out, g); !r) return std::unexpected(std::move(r.error()));
  out.objects.push_back({ObjectKind::Checkpoint, cp->encode()});
  return out;
}

}  // namespace vek
