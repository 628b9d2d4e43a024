#pragma once
// A content stored whole: its total length and the hashes of its chunks, in content order.
#include <cstdint>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/schema.hpp"

namespace vek {

struct Blob {
  std::uint64_t length = 0;
  std::vector<Hash> chunks;

  // What a reader joining the chunks may reserve up front. The length field comes from the
  // stored record, so it is bounded by what the chunks can hold (each at most 262144 bytes) and
  // by 64 MiB; past that the buffer grows as chunks arrive.
  std::size_t join_capacity() const;

  // {0: 1, 1: length, 2: [chunk...]}
  Bytes encode() const;
  // The length is not compared with the chunks here: readers that join the chunks must not
  // trust it further than as a hint.
  [[nodiscard]] static objects::ObjResult<Blob> decode(ByteView body);
  bool operator==(const Blob&) const = default;
};

}  // namespace vek
