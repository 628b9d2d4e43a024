// Typed access: objects of one expected kind, and chunks that must never be compressed.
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
  return put(ObjectKind::Chunk, bytes);
}

}  // namespace vek
