#include "core/store/blob_hash.hpp"

#include "core/chunk/chunk.hpp"
#include "core/objects/blob.hpp"

namespace vek::repo {

Hash blob_hash(ByteView content) {
  Blob blob;
  blob.length = content.size();
  for (ByteView piece : chunk::split(content)) blob.chunks.push_back(hash::object_id(ObjectKind::Chunk, piece));
  return hash::object_id(ObjectKind::Blob, blob.encode());
}

}  // namespace vek::repo
