// A loose object written as its body is made: the body is hashed and written a piece at a time,
// so that a body of tens of megabytes is never held whole; the file is on disk before its name,
// as every loose object's is.
#include <optional>

#include "core/store/atomic.hpp"
#include "core/store/store.hpp"
#include "core/util/random.hpp"

namespace vek {

StoreResult<Hash> Store::put_loose_streamed(ObjectKind kind, std::uint64_t size, const BodyWriter& write) {
  if (size > kMaxObjectSize) return store_fail(StoreError::too_large(std::string(kind_name(kind)), size));
  if (auto h = hold_writes(); !h) return store_fail(std::move(h.error()));
  const fs::Path tmp = dir_ / "loose" / ("tmp-" + random::hex(8));
  auto file = fs_->create(tmp, store::kFileMode);
  if (!file) return store_io(file.error());
  auto drop = [&] {
    (void)(*file)->close();
    (void)fs_->remove_file(tmp);
  };
  hash::Hasher hasher;
  const Bytes header = hash::object_header(kind, size);
  hasher.update(header);
  if (auto r = (*file)->append(header); !r) {
    drop();
    return store_io(r.error());
  }
  std::uint64_t written = 0;
  std::optional<IoError> failed;
  const bool whole = write([&](ByteView piece) {
    // Past the size the header gave, the object would not be what its header says.
    if (written + piece.size() > size) return false;
    hasher.update(piece);
    written += piece.size();
    if (auto r = (*file)->append(piece); !r) {
      failed = r.error();
      return false;
    }
    return true;
  });
  if (failed) {
    drop();
    return store_io(std::move(*failed));
  }
  if (!whole || written != size) {
    drop();
    return store_fail(StoreError::corrupt(Hash{}, "a " + std::string(kind_name(kind)) + " body of " +
                                                       std::to_string(written) + " bytes where " +
                                                       std::to_string(size) + " were announced"));
  }
  if (auto r = (*file)->sync(); !r) {
    drop();
    return store_io(r.error());
  }
  if (auto r = (*file)->close(); !r) {
    (void)fs_->remove_file(tmp);
    return store_io(r.error());
  }
  const Hash id = hasher.finalize();
  if (freshen_held(id) || (batch_ && batch_->holds(id))) {
    (void)fs_->remove_file(tmp);
    return id;
  }
  if (auto r = ensure_fanout(id, loose_path(id).parent_path()); !r) {
    (void)fs_->remove_file(tmp);
    return store_fail(std::move(r.error()));
  }
  if (auto r = name_loose_temporary(tmp, id); !r) return store_fail(std::move(r.error()));
  return id;
}

}  // namespace vek
