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

  // {0: 1, 1: length, 2: [chunk...]}
  Bytes encode() const;
  // The length is not compared with the chunks here: readers that join the chunks must not
  // trust it further than as a hint.
  [[nodiscard]] static objects::ObjResult<Blob> decode(ByteView body);
  bool operator==(const Blob&) const = default;
};

}  // namespace vek
