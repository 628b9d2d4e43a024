#pragma once
// Whether one change depends on another, asked many times of one state: file ordering asks it
// for pairs of a deletion and a line, each pair with a deletion of its own. A set of all the
// ancestors of each change asked about grows with the square of the history; instead every
// change gets a generation (one more than its highest dependency's), and a question walks down
// from the later change only as far as the other's generation.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/graph/dense_map.hpp"
#include "core/graph/seeded_hash.hpp"
#include "core/hash/hash.hpp"
#include "core/tree/cow_map.hpp"
#include "core/tree/tree_maps.hpp"

namespace vek {

struct ChangeMeta;

struct AncestryIndex {
  // change -> its position; one dense table, nothing allocated per change
  DenseMap<Hash, std::uint32_t, SeededHash<Hash>> at;
  std::vector<std::uint32_t> gen;      // by position
  std::vector<std::uint32_t> first;    // deps of position p: deps[first[p] .. first[p + 1])
  std::vector<std::uint32_t> deps;     // positions; dependencies the state lacks are left out

  // Built from a change map.
  static std::shared_ptr<const AncestryIndex> build(const CowMap<Hash, std::shared_ptr<const ChangeMeta>>& changes);

  // True when b is reachable from a through dependencies (a itself excluded); none when
  // either change is not held (the caller knows what that means).
  std::optional<bool> reaches(const Hash& a, const Hash& b) const;
};

}  // namespace vek
