#pragma once
// A set of heads: what bookmarks and tags name.
#include <span>
#include <vector>

#include "core/hash/hash.hpp"
#include "core/objects/schema.hpp"

namespace vek {

struct StateObject {
  std::vector<Hash> heads;  // strictly increasing bytewise

  // {0: 1, 1: [head...]}, the heads in the order given; callers pass them sorted and unique.
  static Bytes encode(std::span<const Hash> heads);
  // Refuses heads that are not strictly increasing.
  [[nodiscard]] static objects::ObjResult<StateObject> decode(ByteView body);
  bool operator==(const StateObject&) const = default;
};

}  // namespace vek
