// Typed access: objects of one expected kind, and chunks that must never be compressed.
#include "core/chunk/chunk.hpp"
#include "core/objects/state_object.hpp"
#include "core/store/atomic.hpp"
#include "core/store/store.hpp"

namespace vek {

StoreResult<Bytes> Store::get_typed(const Hash& id, ObjectKind expected) {
  auto obj = read_object(id);
  if (!obj) return store_fail(std::move(obj.error()));
  if (obj->kind != expected)
    return store_fail(StoreError::wrong_type(id, std::string(kind_name(obj->kind)), std::string(kind_name(expected))));
  return std::move(obj->body);
}

StoreResult<Hash> Store::put_chunk_nocompress(ByteView bytes) {
  Hash id = hash::object_id(ObjectKind::Chunk, bytes);
  fs::Path dir = dir_ / "nocompress";
  if (auto r = fs_->create_dirs(dir, store::kDirMode); !r) return store_io(r.error());
  // The marker only steers compression; a missing one costs space, never correctness.
  if (auto f = fs_->create(dir / id.to_hex(), store::kFileMode)) (void)(*f)->close();
  if (batch_ && batch_->pack) batch_->nocompress.insert(id);  // a spilled batch read the markers already
  return put(ObjectKind::Chunk, bytes);
}

StoreResult<std::vector<Hash>> Store::get_state(const Hash& id) {
  auto state = get_decoded<StateObject>(id, ObjectKind::State, [](ByteView b) { return StateObject::decode(b); });
  if (!state) return store_fail(std::move(state.error()));
  return std::move(state->heads);
}

StoreResult<Hash> Store::put_state(const std::vector<Hash>& sorted_heads) {
  return put(ObjectKind::State, StateObject::encode(sorted_heads));
}

StoreResult<void> Store::put_contents(std::span<const TextBlobItem> items) {
  std::vector<Bytes> blobs;
  blobs.reserve(items.size());
  std::vector<std::pair<ObjectKind, ByteView>> chunks;
  for (const auto& item : items) {
    blobs.push_back(item.blob.encode());
    // A blob already stored has all its chunks stored before it.
    if (contains(hash::object_id(ObjectKind::Blob, blobs.back()))) continue;
    for (ByteView piece : chunk::split(item.bytes())) chunks.emplace_back(ObjectKind::Chunk, piece);
  }
  if (auto r = put_batched(std::span<const std::pair<ObjectKind, ByteView>>(chunks)); !r)
    return store_fail(std::move(r.error()));
  for (const auto& body : blobs)
    if (auto r = put(ObjectKind::Blob, body); !r) return store_fail(std::move(r.error()));
  return {};
}

namespace store {

TextBlobSink store_sink(Store& store, std::optional<StoreError>& slot) {
  return [&store, &slot](std::span<TextBlobItem> batch) {
    auto r = store.put_contents(batch);
    if (r) return true;
    slot = std::move(r.error());
    return false;
  };
}

}  // namespace store
}  // namespace vek
