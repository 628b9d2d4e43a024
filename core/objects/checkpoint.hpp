#pragma once
// A stored state from which loads start: its heads, how many changes it holds, and the hash
// of its payload blob.
#include <cstdint>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/schema.hpp"

namespace vek {

struct Checkpoint {
  std::vector<Hash> heads;
  std::uint64_t count = 0;
  Hash payload{};

  // {0: 1, 1: [head...], 2: count, 3: payload}
  Bytes encode() const;
  [[nodiscard]] static objects::ObjResult<Checkpoint> decode(ByteView body);
  bool operator==(const Checkpoint&) const = default;
};

}  // namespace vek
