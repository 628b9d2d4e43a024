#pragma once
// A bundle: objects one repository sends another. The checkpoint endpoint answers with plain
// objects only (chunks, blobs and the checkpoint record), in the order the receiver stores them.
#include <vector>

#include "core/hash/hash.hpp"
#include "core/util/bytes.hpp"

namespace vek {

struct BundleObject {
  ObjectKind kind = ObjectKind::Chunk;
  Bytes body;
  bool operator==(const BundleObject&) const = default;
};

struct Bundle {
  std::vector<BundleObject> objects;
  bool operator==(const Bundle&) const = default;
};

}  // namespace vek
