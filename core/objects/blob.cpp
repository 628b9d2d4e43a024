/*
 * Writes a blob record as a versioned CBOR map, reads it back, and bounds the buffer set aside for
 * joining its chunks.
 */
#include "core/objects/blob.hpp"

#include <algorithm>

#include "core/chunk/chunk.hpp"
#include "core/objects/fields.hpp"
#include "core/objects/lists.hpp"

namespace vek {

std::size_t Blob::join_capacity() const {
  constexpr std::uint64_t kReserveCap = 64ULL << 20;
  // Capping the count before multiplying keeps the product from overflowing: 64 MiB / 262144 + 1
  // is 257 chunks at most. One chunk with a claimed length of 1 GiB gives 262144.
  std::uint64_t most = std::min<std::uint64_t>(chunks.size(), kReserveCap / chunk::kMaxSize + 1) * chunk::kMaxSize;
  return static_cast<std::size_t>(std::min({length, most, kReserveCap}));
}

Bytes Blob::encode() const {
  cbor::Map m;
  m.emplace(0, cbor::Value::uint(1));
  m.emplace(1, cbor::Value::uint(length));
  m.emplace(2, objects::hash_list_value(chunks));
  return cbor::encode(cbor::Value::map(std::move(m)));
}

objects::ObjResult<Blob> Blob::decode(ByteView body) {
  using namespace objects;
  VEK_TRY(auto v, decode_map(body, "blob"));
  const cbor::Map& m = v.as_map();
  VEK_CHECK(check_version(m));
  VEK_TRY(auto length, u64_field(m, 1, "length"));
  VEK_TRY(auto chunks, array_field(m, 2, "chunks"));
  VEK_TRY(auto hashes, decode_chunk_list(*chunks));
  return Blob{length, std::move(hashes)};
}

}  // namespace vek
